// Legacy protocol field codec.

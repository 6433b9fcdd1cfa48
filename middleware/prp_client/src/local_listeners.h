// The listening sockets of this machine's abstract local namespace that can
// be reached, found by name prefix: how local discovery learns which devices
// and services a local process serves.
#pragma once

// Called with a URL, valid during the call only.
using local_listener_found_t = void (*)(const char* url, void* user);

// Reports every listening socket of the abstract namespace whose owner is
// this process's effective user or root, whose name begins with prefix and
// whose rest holds no control character and no zero byte, as the URL made of
// scheme and that rest (at most 107 bytes: a scheme of up to 148 characters
// keeps every URL within 255). Any other owner's socket is left out: the
// connection refuses it, and abstract names carry no permissions, so a
// listing of it would let another user pose as a device or hide one behind
// a twin.
// Names and owners come byte for byte from one dump of the kernel's socket
// diagnostics. False when that dump is refused, breaks off, or tells no
// owners (kernels before 5.3): nothing more is listed then. The text table
// /proc/net/unix is not read instead: it tells no owner, and any local
// process can forge lines in it with a name that holds a line break.
bool local_listeners_scan(const char* prefix, const char* scheme, local_listener_found_t found, void* user);

// True once in the life of the process, at the first call after a scan
// returned false: the caller then logs LOCAL_LISTENERS_REFUSED_TEXT at
// warning level, so that a user learns why discovery lists no local device
// without a line every enumeration.
bool local_listeners_refusal_to_tell();
constexpr const char LOCAL_LISTENERS_REFUSED_TEXT[] =
    "Local devices and services are not listed: the kernel's socket diagnostics, which tell who listens on a local "
    "socket, were refused";

// The fake services process. Arguments: --name NAME [--init-status N]
// [--features MASK] [--client-id N] [--no-client-id]. It prints "READY" once
// listening ("ERR bind" and exit 1 when the name is taken), then reads one
// command per line on standard input until it ends:
//   script KIND ACTION [ARG]   the next request of wire kind KIND is answered
//                              by ACTION: status N, delay MS, silent, wrong-id,
//                              hold, wrong-type KIND, split MS, double, close,
//                              raw HEX, trail HEX (scripts queue per kind)
//   copies KIND N              from now on every answer to a request of wire
//                              kind KIND is the answer N times over, in one
//                              write (a service whose answers outgrow the
//                              requests); 1 as before
//   display NAME V1 V2 | display-name-length N | device URL READINESS |
//   profile NAME KIND | current-profile NAME KIND   the model answers read
//                              (wrong-type knows every answer kind and 12)
//   push-headpose KIND TS | push-device-change URL CHANGE READINESS TS |
//   push-kind KIND | push-raw HEX   a message on every subscription link,
//                              refused before a client has initialised
//   stall MS                   no link is read for MS milliseconds
//   foreign HEX                from now on the process plays another program
//                              at the name: the first bytes of each new link
//                              are answered with HEX and the link closed;
//                              "foreign" alone ends it
//   close-links | quit
// Output lines: "OK ..." / "ERR ..." per command, "ACCEPT" per link accepted,
// "HELLO ..." per handshake, "REQ KIND id=N ..." per request, "CLOSED ..."
// per link that ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_services.h"

int main(int argc, char** argv) {
    fake_services_options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&] { return static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0)); };
        if (arg == "--no-client-id") {
            options.no_client_id = true;
        } else if (value == nullptr) {
            std::fprintf(stderr, "%s: %s needs a value\n", argv[0], arg.c_str());
            return 2;
        } else if (arg == "--name") {
            options.name = argv[++i];
        } else if (arg == "--init-status") {
            options.init_status = number();
        } else if (arg == "--features") {
            options.features = number();
        } else if (arg == "--client-id") {
            options.first_client_id = number();
        } else {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], arg.c_str());
            return 2;
        }
    }
    fake_services service(options, stdout);
    if (!service.listen()) {
        std::printf("ERR bind\n");
        std::fflush(stdout);
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    service.run(STDIN_FILENO);
    return 0;
}

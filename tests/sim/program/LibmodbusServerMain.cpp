// An independent Modbus TCP server on Debian's libmodbus, for the I/O library's tests:
//
//   orvik_libmodbus_server ADDRESS
//
// Listens on ADDRESS at a port of the system's choosing and prints "ready PORT"; then, for every
// request, "request TRANSACTION FUNCTION" (decimal) before it answers. It has holding registers
// 0-0x20 (0x20 holds 0x0003) and coils 0-15, but no input register 0x20, so a read of the input
// word is answered with exception 02. Serves one client at a time until terminated.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: orvik_libmodbus_server ADDRESS\n");
        return 2;
    }
    modbus_t* context = modbus_new_tcp(argv[1], 0);
    // Coils 0-15, no discrete inputs, holding registers 0-0x20, input registers 0-7 only.
    modbus_mapping_t* mapping = modbus_mapping_new_start_address(0, 16, 0, 0, 0, 0x21, 0, 8);
    if (context == nullptr || mapping == nullptr)
    {
        std::fprintf(stderr, "orvik_libmodbus_server: %s\n", modbus_strerror(errno));
        return 1;
    }
    mapping->tab_registers[0x20] = 0x0003;
    int listener = modbus_tcp_listen(context, 1);
    if (listener < 0)
    {
        std::fprintf(stderr, "orvik_libmodbus_server: %s\n", modbus_strerror(errno));
        return 1;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    std::printf("ready %u\n", static_cast<unsigned>(ntohs(bound.sin_port)));
    std::fflush(stdout);

    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;)
    {
        if (modbus_tcp_accept(context, &listener) < 0)
            break;
        for (;;)
        {
            const int size = modbus_receive(context, query);
            if (size < 0)
                break;
            if (size == 0)
                continue;
            std::printf("request %u %u\n", static_cast<unsigned>((query[0] << 8) | query[1]),
                        static_cast<unsigned>(query[7]));
            std::fflush(stdout);
            modbus_reply(context, query, size, mapping);
        }
        ::close(modbus_get_socket(context));
    }
    modbus_mapping_free(mapping);
    modbus_free(context);
    return 0;
}

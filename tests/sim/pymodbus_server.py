#!/usr/bin/python3
"""An independent Modbus TCP server for the I/O library's tests, on Debian's pymodbus.

    /usr/bin/python3 pymodbus_server.py ADDRESS [--report-reads]
    (Debian's python3, where python3-pymodbus lives)

Binds ADDRESS on a port of the system's choosing, serves unit 255 and prints "ready PORT" once it
listens. Input register 0x20 holds 0x1234, holding register 0x20 holds 0x0003, holding registers
0-7 hold 1000, 2000, ... 8000; coils 0-15 start off. SIGUSR1 flips bit 0 of input register 0x20
and prints "changed VALUE" (the register's new value in decimal), so a test can move an input
while a client polls. With --report-reads every read of input register 0x20 prints "read", so a
test can wait for a client's polls instead of sleeping. Runs until terminated.
"""
import asyncio
import logging
import signal
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

INPUT_WORD = 0x20
INPUT_REGISTERS = 4


class ReportingContext(ModbusSlaveContext):
    """Notes each read of the input word on standard output."""

    def getValues(self, fc_as_hex, address, count=1):
        values = super().getValues(fc_as_hex, address, count)
        if fc_as_hex == INPUT_REGISTERS and address <= INPUT_WORD < address + count:
            print("read", flush=True)
        return values


async def main(address, report_reads):
    holding = [1000 * (k + 1) for k in range(8)] + [0] * 24 + [0x0003] + [0] * 31
    inputs = [0] * 32 + [0x1234] + [0] * 31
    make = ReportingContext if report_reads else ModbusSlaveContext
    unit = make(
        co=ModbusSequentialDataBlock(0, [False] * 16),
        di=ModbusSequentialDataBlock(0, [False] * 16),
        hr=ModbusSequentialDataBlock(0, holding),
        ir=ModbusSequentialDataBlock(0, inputs),
        zero_mode=True,
    )

    def flip_input():
        value = ModbusSlaveContext.getValues(unit, INPUT_REGISTERS, INPUT_WORD)[0] ^ 0x0001
        unit.setValues(INPUT_REGISTERS, INPUT_WORD, [value])
        print("changed", value, flush=True)

    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, flip_input)
    context = ModbusServerContext(slaves={255: unit}, single=False)
    server = ModbusTcpServer(context, address=(address, 0))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print("ready", port, flush=True)
    await task


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    asyncio.run(main(sys.argv[1], "--report-reads" in sys.argv[2:]))

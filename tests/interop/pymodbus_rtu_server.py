#!/usr/bin/python3
"""A pymodbus RTU server (a generic JBUS slave) for the interoperability tests.

Serves one slave over TCP (RTU framing, no MBAP header) or a serial device,
with a memory map drawn from a fixed seed and a few floats placed at known
registers. The map is written to --map at start and again after every write a
master makes, one line per table: "co", "di", "hr" or "ir" and its values from
address 0. The first line on stdout is "ready PORT" (TCP) or "ready" once the
server listens.
"""
import argparse
import asyncio
import os
import random
import struct
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer

SIZE = 4096  # entries of every table, addresses 0 .. SIZE-1
FLOATS = {0x0300: 3.25, 0x0302: -1234.5, 0x0304: 0.1}


def words_of(value):
    hi, lo = struct.unpack(">HH", struct.pack(">f", value))
    return hi, lo


class Block(ModbusSequentialDataBlock):
    """A table that writes the whole map out after each change."""

    def __init__(self, values, on_change):
        super().__init__(0, values)
        self.on_change = on_change

    def setValues(self, address, values):  # noqa: N802 (pymodbus' name)
        super().setValues(address, values)
        self.on_change()


def main():
    parser = argparse.ArgumentParser()
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", type=int, help="TCP port, 0 for any free one")
    where.add_argument("--serial", help="serial device")
    parser.add_argument("--slave", type=lambda s: int(s, 0), required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--seed", type=int, default=16)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    tables = {
        "co": [rng.randint(0, 1) for _ in range(SIZE)],
        "di": [rng.randint(0, 1) for _ in range(SIZE)],
        "hr": [rng.randint(0, 0xFFFF) for _ in range(SIZE)],
        "ir": [rng.randint(0, 0xFFFF) for _ in range(SIZE)],
    }
    for address, value in FLOATS.items():
        tables["hr"][address:address + 2] = words_of(value)

    blocks = {}

    def write_map():
        temporary = args.map + ".tmp"
        with open(temporary, "w", encoding="ascii") as out:
            for name in ("co", "di", "hr", "ir"):
                values = blocks[name].values if name in blocks else tables[name]
                out.write(name + " " + " ".join(str(int(v)) for v in values[:SIZE]) + "\n")
        os.replace(temporary, args.map)

    for name, values in tables.items():
        blocks[name] = Block(list(values), write_map)
    write_map()
    slave = ModbusSlaveContext(di=blocks["di"], co=blocks["co"], hr=blocks["hr"], ir=blocks["ir"],
                               zero_mode=True)
    context = ModbusServerContext(slaves={args.slave: slave}, single=False)

    async def run():
        if args.tcp is not None:
            server = ModbusTcpServer(context, ModbusRtuFramer, None, ("127.0.0.1", args.tcp))
            # Listening first, so that the port chosen for 0 can be told.
            listener = await server.loop.create_server(lambda: server.handler(server), "127.0.0.1",
                                                       args.tcp, reuse_address=True)
            print("ready", listener.sockets[0].getsockname()[1], flush=True)
            await listener.serve_forever()
        else:
            server = ModbusSerialServer(context, ModbusRtuFramer, port=args.serial, baudrate=9600,
                                        timeout=0.005)
            await server.start()
            print("ready", flush=True)
            await server.serve_forever()

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

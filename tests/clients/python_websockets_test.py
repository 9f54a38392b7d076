"""Python `websockets` (Debian's python3-websockets) as the client of the running daemon:
messages sent in fragments, with Pings between the fragments, reach a Cyclone DDS
reader whole and exactly once; a fragmented message over the size limit is closed with
1009.

Usage: python_websockets_test.py DAEMON DDS_DEMO
"""

import asyncio
import sys
import tempfile
import unittest

import websockets
from websockets.exceptions import ConnectionClosed

import harness

DAEMON = DDS_DEMO = None
DOMAIN = 171
TOPIC = "clients/fragments"
MAX_MESSAGE = 16 * 1024 * 1024


async def fragments(ws, pieces, pongs):
    """The pieces as an async iterator, with a Ping between every two; each Pong is
    awaited before the next piece, so it came while the message was still open."""
    for index, piece in enumerate(pieces):
        if index > 0:
            waiter = await ws.ping()
            await asyncio.wait_for(waiter, harness.DELIVERY_TIMEOUT)
            pongs.append(index)
        yield piece


def cut(data, size):
    return [data[at:at + size] for at in range(0, len(data), size)]


class FragmentedMessages(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.TemporaryDirectory()
        config = harness.config_text(DOMAIN, [(TOPIC, "out", "/fragments")])
        self.daemon = harness.Daemon(DAEMON, config, self.workdir.name)
        self.demo = harness.Demo(DDS_DEMO, DOMAIN, ["sub", TOPIC])

    def tearDown(self):
        self.demo.__exit__()
        self.daemon.__exit__()
        self.workdir.cleanup()

    def test_each_fragmented_message_reaches_dds_whole_and_once(self):
        big = "".join(f"{i} " for i in range(60000)).encode()[:300_000]
        binary = bytes(range(256)) * 40
        publish = b'{"op":"publish","topic":"' + TOPIC.encode() + b'","data":{"list":[' + \
            b",".join(str(i).encode() for i in range(3000)) + b"]}}"
        messages = [
            # (what the DDS reader gets, the fragments sent)
            (b"hello fragmented world", ["hello ", "fragmented ", "world"]),
            (binary, cut(binary, 1000)),
            (big, [piece.decode() for piece in cut(big, 10_000)]),
            (publish[publish.index(b'{"list"'):-1], [piece.decode() for piece in cut(publish, 777)]),
            (b"in one frame", None),
        ]
        pongs = []

        async def exchange():
            async with websockets.connect(f"ws://{self.daemon.address}/fragments", max_size=None) as ws:
                loop = asyncio.get_running_loop()
                await loop.run_in_executor(None, harness.probe_until_seen,
                                           lambda: asyncio.run_coroutine_threadsafe(ws.send("probe"), loop).result(),
                                           self.demo, b"probe")
                for whole, pieces in messages:
                    await ws.send(whole.decode() if pieces is None else fragments(ws, pieces, pongs))
                await ws.send("end")
                await loop.run_in_executor(None, self.demo.await_line, harness.demo_sample_line(b"end"))

        asyncio.run(exchange())
        received = [line for line in self.demo.samples() if line != harness.demo_sample_line(b"probe")]
        expected = [harness.demo_sample_line(whole) for whole, _ in messages] + [harness.demo_sample_line(b"end")]
        self.assertEqual(received, expected, self.demo.describe())
        fragment_count = sum(len(pieces) for _, pieces in messages if pieces)
        self.assertEqual(len(pongs), fragment_count - 4, "a Pong for every Ping between fragments")
        self.assertIsNone(self.daemon.log_line("inbound err", 0), self.daemon.describe())

    def test_fragmented_message_over_the_limit_is_closed_with_1009(self):
        chunk = b"x" * (1024 * 1024)

        async def oversized():
            async with websockets.connect(f"ws://{self.daemon.address}/fragments", max_size=None) as ws:
                async def pieces():
                    for _ in range(MAX_MESSAGE // len(chunk) + 1):
                        yield chunk
                try:
                    await ws.send(pieces())
                    await ws.recv()
                except ConnectionClosed:
                    pass
                await ws.wait_closed()
                return ws.close_code, ws.close_reason

        self.assertEqual(asyncio.run(oversized()), (1009, "message too big"))
        self.assertIsNotNone(self.daemon.log_line("inbound err conn=1: frame: PayloadTooLarge", 5.0),
                             self.daemon.describe())


if __name__ == "__main__":
    DAEMON, DDS_DEMO = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)

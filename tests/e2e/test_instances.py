"""Several instances on one host: each needs a cursor file of its own. A second instance given the
cursor file of a running one stops with status 1 before it touches anything, even on a socket of
its own, and the cursor file is free again once the first has stopped."""

import os
import signal
import socket
import unittest

from harness import Service, ServiceTestCase, free_port, http_get


class SharedCursorFile(ServiceTestCase, unittest.TestCase):
    def config(self, socket_name, config_name):
        """(config path, metrics port) of an instance on a socket of its own."""
        self.ws.socket_path = os.path.join(self.ws.path, socket_name)
        port = free_port()
        return self.ws.config(bind=f"127.0.0.1:{port}", name=config_name), port

    def test_a_second_instance_on_the_same_cursor_file_refuses_to_start(self):
        # A directory that does not exist yet: the first instance makes it and locks the file.
        self.ws.cursor_path = os.path.join(self.ws.path, "state", "relay-a", "cursor")
        first_config, first_port = self.config("first.sock", "first.toml")
        first = self.start(first_config)

        second_config, _ = self.config("second.sock", "second.toml")
        second = Service(["--config", second_config])
        self.addCleanup(second.stop)
        self.assertEqual(second.wait(timeout=30), 1)
        self.assertIn(f"cursor file {self.ws.cursor_path} is in use by another instance",
                      "\n".join(second.stderr_lines))
        # It stopped before making its socket or going anywhere near the first one's.
        self.assertFalse(os.path.exists(self.ws.socket_path))
        self.assertIsNone(first.proc.poll())
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as subscriber:
            subscriber.connect(os.path.join(self.ws.path, "first.sock"))
        self.assertIn(http_get(first_port, "/health")[0], (200, 503))  # no relay here: 503

        first.signal(signal.SIGTERM)
        self.assertEqual(first.wait(), 0)
        third = self.start(second_config)
        self.assertIsNone(third.proc.poll())
        third.signal(signal.SIGTERM)
        self.assertEqual(third.wait(), 0)


if __name__ == "__main__":
    unittest.main()

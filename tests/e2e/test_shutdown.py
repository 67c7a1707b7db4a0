"""Supervision: signals and a task that ends take the service down with exit status 0."""

import signal
import socket
import unittest

from harness import ServiceTestCase, free_port


class Shutdown(ServiceTestCase, unittest.TestCase):
    def test_signals_give_one_line_and_status_0(self):
        for signum, message in ((signal.SIGTERM, "SIGTERM received, shutting down"),
                                (signal.SIGINT, "SIGINT received, shutting down")):
            with self.subTest(message):
                service = self.start(self.ws.config(bind=f"127.0.0.1:{free_port()}"))
                service.signal(signum)
                self.assertEqual(service.wait(), 0)
                lines = [line for line in service.stdout_lines if "received, shutting down" in line]
                self.assertEqual(len(lines), 1, service.stdout_lines)
                self.assertRegex(lines[0], rf" INFO quillmere_translator: {message}$")
                self.assertEqual(service.stderr_lines, [])

    def test_metrics_address_in_use_ends_the_service(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            bind = "127.0.0.1:%d" % holder.getsockname()[1]
            service = self.start(self.ws.config(bind=bind), wait_listening=False)
            self.assertEqual(service.wait(), 0)
        ended = [line.split(" ", 1)[1] for line in service.stdout_lines if "task exited" in line]
        self.assertEqual(ended, ['ERROR quillmere_translator: task exited with error '
                                 'task="metrics" err=Address already in use'])
        self.assertFalse(any("metrics endpoint listening" in line for line in service.stdout_lines))

    def test_unusable_metrics_addresses_end_the_service(self):
        cases = [
            ("empty", "", "err=invalid socket address"),
            ("no port", "127.0.0.1", "err=invalid socket address"),
            ("port out of range", "127.0.0.1:70000", "err=invalid port value"),
            ("unknown host", "no-such-host.invalid:9001", "err="),
        ]
        for name, bind, err in cases:
            with self.subTest(name):
                service = self.start(self.ws.config(bind=bind), wait_listening=False)
                self.assertEqual(service.wait(timeout=60), 0)
                ended = [line for line in service.stdout_lines if "task exited" in line]
                self.assertEqual(len(ended), 1, service.stdout_lines)
                self.assertIn('ERROR quillmere_translator: task exited with error task="metrics" ',
                              ended[0])
                self.assertIn(err, ended[0])


if __name__ == "__main__":
    unittest.main()

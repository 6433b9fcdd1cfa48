# The module's discovery, which always runs, beside another program that
# listens on the legacy device port of the loopback address: the listing
# that never connects is tried with pauses and told once.
import os
import subprocess
import textwrap

import pytest

from conftest import DRIVER, PYTHON


@pytest.mark.skipif(os.geteuid() != 0, reason="making a network namespace needs root")
def test_a_web_server_on_the_device_port_is_told_in_a_few_lines():
    # In a network namespace of its own, so that the port is the test's. The
    # server answers every connection that speaks as a web server would and
    # closes it; discovery's probe connects and says nothing. Once four
    # attempts have come (a connect and its retry each), the log holds the
    # first attempt's lines alone: eleven, where each attempt said as many
    # again at every poll.
    script = DRIVER + textwrap.dedent("""
        import socket, time
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", 4455))
        server.listen(16)
        spoken = []

        def serve():
            while True:
                client, _ = server.accept()
                client.settimeout(5)
                try:
                    if client.recv(512):
                        spoken.append(1)
                        client.sendall(b"HTTP/1.1 400 Bad Request\\r\\nContent-Length: 0\\r\\n"
                                       b"Connection: close\\r\\n\\r\\n")
                except OSError:
                    pass
                client.close()

        threading.Thread(target=serve, daemon=True).start()
        lines = queue.Queue()
        q.startup()
        assert call("subscribe_to", (0, 0, lines.put)) == (0,)
        deadline = time.monotonic() + 60
        while len(spoken) < 8:
            assert time.monotonic() < deadline, len(spoken)
            time.sleep(0.05)
        seen = []
        while not any("failed to connect to eye tracker on qet-tcp://127.0.0.1" in l["message"] for l in seen):
            seen.append(lines.get(timeout=60))
        assert call("terminate") == (0,)
        while not lines.empty():
            seen.append(lines.get_nowait())
        print(len(seen))
        for line in seen:
            print(line["source"], line["level"], line["message"])
    """)
    done = subprocess.run([os.environ["QAREL_OWN_NETWORK"], PYTHON, "-c", script], capture_output=True,
                          text=True, env=os.environ.copy(), timeout=120)
    assert done.returncode == 0, done.stderr
    told = done.stdout.split("\n")
    assert int(told[0]) <= 15, done.stdout

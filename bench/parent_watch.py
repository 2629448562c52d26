"""Lets a benchmark's server end by itself: when the process that started it goes away or
after its longest lifetime, whichever comes first (any python3)."""
import os
import threading
import time

PARENT = os.getppid()  # taken at import, before the parent has a chance to go


def watch_parent(max_lifetime):
    """Starts a thread that ends the process once its parent is gone or max_lifetime seconds
    have passed."""
    deadline = time.monotonic() + max_lifetime

    def watch():
        while os.getppid() == PARENT and time.monotonic() < deadline:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()

"""What the scripted fake servers share: the command line (--script, --log,
--max-lifetime), an emptied log file, and ending by themselves when their
parent dies or their lifetime has passed."""

import argparse
import json
import os
import threading
import time


# The parsed command line, after start() (for a server's own options).
arguments = None


def start(description=None, add_arguments=None):
    """Parses the command line (add_arguments(parser) may add a server's own
    options), empties the log, starts the watch and returns (script, log path)."""
    global arguments
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--max-lifetime", type=float, default=120.0)
    if add_arguments is not None:
        add_arguments(parser)
    args = parser.parse_args()
    arguments = args
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    open(args.log, "w").close()
    threading.Thread(target=_watch_parent,
                     args=(os.getppid(), time.monotonic() + args.max_lifetime),
                     daemon=True).start()
    return script, args.log


def _watch_parent(parent, deadline):
    while True:
        if os.getppid() != parent or time.monotonic() > deadline:
            os._exit(0)
        time.sleep(0.2)

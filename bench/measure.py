"""What the Python benchmarks measure of the processes they start, written once.

CPU is user+system seconds: from a child's rusage when it ends (Run, children_cpu) or from
/proc/PID/stat while it runs (cpu_seconds). Memory is read from /proc/PID (proportional set
size, resident set), descriptors from /proc/PID/fd. Wall time is the monotonic clock.
"""
import os
import resource
import subprocess
import tempfile
import threading
import time

def proc_kb(pid, name, key):
    """A kB figure of /proc/PID/<name> (smaps_rollup "Pss:", status "VmRSS:"); 0 once gone."""
    try:
        with open('/proc/%d/%s' % (pid, name)) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kb(pid):
    return proc_kb(pid, 'smaps_rollup', 'Pss:')


def rss_kb(pid):
    return proc_kb(pid, 'status', 'VmRSS:')


def max_fd(pid):
    """The highest descriptor number the process has open; 0 once gone."""
    try:
        return max((int(n) for n in os.listdir('/proc/%d/fd' % pid)), default=0)
    except OSError:
        return 0


def cpu_seconds(pid):
    """User+system seconds a running process has used so far."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def children_cpu(action):
    """Runs action(); the user+system seconds of the children it waited for, and the wall
    seconds it took."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    action()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), wall


def load_average():
    """The machine's 1, 5 and 15 minute load averages as one text."""
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


def raise_nofile(limit):
    """A preexec_fn raising the child's open-files limit to limit (or the hard limit)."""
    def apply():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = limit if hard == resource.RLIM_INFINITY else min(limit, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return apply


class Run:
    """Child processes started together and waited for; CPU from their rusage, and, given a
    window in seconds, PSS and the highest descriptor sampled in the middle of it. Standard
    output goes to a file per child (text(i)); standard error is dropped or, with
    stderr=subprocess.STDOUT, goes with it."""

    def __init__(self, commands, window=None, nofile=None, stderr=subprocess.DEVNULL):
        self.procs = []
        self.outputs = []
        for command in commands:
            out = tempfile.TemporaryFile()
            self.outputs.append(out)
            self.procs.append(subprocess.Popen(command, stdout=out, stderr=stderr,
                                               stdin=subprocess.DEVNULL,
                                               preexec_fn=raise_nofile(nofile) if nofile else None))
        self.pss = []
        self.fd = 0
        sampler = None
        if window is not None:
            sampler = threading.Thread(target=self.sample, args=(window,), daemon=True)
            sampler.start()
        self.cpus = []
        for proc in self.procs:
            _, _, usage = os.wait4(proc.pid, 0)
            proc.returncode = 0
            self.cpus.append(usage.ru_utime + usage.ru_stime)
        self.cpu = sum(self.cpus)
        if sampler is not None:
            sampler.join()

    def sample(self, window):
        time.sleep(window / 2.0)
        self.pss = [pss_kb(p.pid) for p in self.procs]
        self.fd = max(max_fd(p.pid) for p in self.procs)

    def text(self, i=0):
        self.outputs[i].seek(0)
        return self.outputs[i].read().decode('latin-1')

    def texts(self):
        return [self.text(i) for i in range(len(self.outputs))]


def print_table(header, rows, column=12):
    """Rows of (measure, ours, theirs, note) under the header's four names, the measures
    padded to the longest and the two figures right-aligned in columns this wide."""
    width = max(len(r[0]) for r in rows)
    line = '%-*s  %*s  %*s  %s'
    print(line % (width, header[0], column, header[1], column, header[2], header[3]))
    for r in rows:
        print(line % (width, r[0], column, r[1], column, r[2], r[3]))

"""The checks a cluster run passes before OutFile is emptied, and the
quieting of Dask's own console.

In the order a run meets them:
    check_address   the --scheduler address read (protocol, host, port) on
                    the command line, before anything else is done
    quiet_dask      Dask's log records, its version-mismatch warning and the
                    errors it reports while closing kept off the console
                    (--debug keeps them)
    connect         the scheduler reached within --connect-timeout seconds:
                    first a plain TCP connection, whose failure the system
                    names at once (refused, host not found), then the Dask
                    client
    wait_for_worker at least one worker within --wait-workers seconds
    probe_workers   a probe task on each worker (probe_worker): the same
                    tool version as the submitter's, the list and every input
                    the submitter can open, the scratch folder writable; the
                    workers that pass are the ones the run's tasks may use
    worker_fault    a task's outcome that is the worker's doing rather than
                    its data's (the tool not found there, an input the
                    submitter opens but the worker cannot)

Each failure is a ClusterFailure, whose lines the run prints before it
ends with EXIT_CLUSTER, OutFile untouched. probe_worker runs on a worker,
with the standard library only, and travels there by value as the rest of
the package does; it reports as a plain dictionary (ProbeReport).
"""

import logging
import os
import re
import socket
import subprocess
import sys
import uuid
import warnings
from dataclasses import dataclass
from types import ModuleType
from typing import Any, Callable, Dict, List, Optional, Protocol, Tuple, TypedDict

from .common import EXIT_USAGE, MAX_NAME_LENGTH, Refusal

DEFAULT_PROTOCOL = "tcp"
USABLE_PROTOCOLS = ("tcp", "ws")              # reachable without credentials
# Known to Dask, but not usable by the runner: TLS needs credentials the
# runner does not take, inproc is within one process, ucx needs its library.
UNUSABLE_PROTOCOLS = ("tls", "wss", "inproc", "ucx")
MAX_PORT = 65535
HOST_PATTERN = re.compile(r"[A-Za-z0-9._-]+")
IPV6_PATTERN = re.compile(r"[0-9A-Fa-f:.]+")

DEFAULT_CONNECT_SECONDS = 10   # a scheduler on the network answers in well under this
DEFAULT_WAIT_WORKERS_SECONDS = 60   # time for a worker that is starting to join
MAX_WAIT_SECONDS = 86400
PROBE_SECONDS = 60             # the longest the probe of all workers may take
TOOL_VERSION_SECONDS = 30      # the longest a tool's --version may take
EXEC_FAILED_CODES = (126, 127)   # exit codes of a tool that could not be started
SILENT = logging.CRITICAL + 1  # above every level Dask logs at
QUIET_LOGGERS = ("distributed", "distributed.client", "tornado", "tornado.application",
                 "bokeh", "asyncio")
MISMATCH_WARNING = "Mismatched versions"
# What the worker processes of a local cluster log (they read it from
# their environment as they import Dask).
WORKER_LOG_ENVIRONMENT = {"DASK_LOGGING__DISTRIBUTED": "critical"}
CANNOT_OPEN = re.compile(rb"Quillfinch: Can't open file (.*) \n")

# The kinds of probe failure, in the order they are reported.
NO_TOOL = "no tool"
WRONG_VERSION = "wrong version"
CANNOT_SEE = "cannot see input"
NOT_WRITABLE = "scratch not writable"
NO_ANSWER = "no answer"
FAULT_ORDER = (NO_TOOL, WRONG_VERSION, CANNOT_SEE, NOT_WRITABLE, NO_ANSWER)


class ClusterFailure(Exception):
    """The cluster cannot run the tasks: its lines, each one a reason,
    printed as they stand; the run ends with EXIT_CLUSTER."""

    def __init__(self, lines: List[str]) -> None:
        super().__init__("\n".join(lines))
        self.lines = lines


@dataclass
class Address:
    """A scheduler address as given and as read."""
    text: str
    protocol: str
    host: str
    port: int


def check_address(text: str) -> Address:
    """text read as [PROTOCOL://]HOST:PORT, HOST a name, an IPv4 address or
    an IPv6 one in brackets; raises Refusal (a usage error) naming the
    address and what is wrong with it."""
    def wrong(what: str) -> Refusal:
        return Refusal("--scheduler '%s': %s" % (text, what), EXIT_USAGE)
    protocol, sep, rest = text.partition("://")
    if not sep:
        protocol, rest = DEFAULT_PROTOCOL, text
    if protocol in UNUSABLE_PROTOCOLS:
        raise wrong("protocol '%s' is not one the runner can use (%s)"
                    % (protocol, ", ".join(p + "://" for p in USABLE_PROTOCOLS)))
    if protocol not in USABLE_PROTOCOLS:
        raise wrong("unknown protocol '%s' (%s)"
                    % (protocol, ", ".join(p + "://" for p in USABLE_PROTOCOLS)))
    if "/" in rest:
        raise wrong("a path after the port ('%s')" % rest[rest.index("/"):])
    if rest.startswith("["):
        close = rest.find("]")
        if close < 0:
            raise wrong("an IPv6 host without its closing ']'")
        host, after = rest[1:close], rest[close + 1:]
        if after and not after.startswith(":"):
            raise wrong("'%s' after the host, where ':PORT' belongs" % after)
        port_text, has_port = after[1:], bool(after)
        good_host = bool(IPV6_PATTERN.fullmatch(host))
    else:
        host, colon, port_text = rest.rpartition(":")
        if not colon:
            host, port_text, has_port = rest, "", False
        else:
            has_port = True
        good_host = bool(HOST_PATTERN.fullmatch(host))
    if not host:
        raise wrong("empty host")
    if not good_host:
        raise wrong("bad host '%s'" % host)
    if not has_port:
        raise wrong("no port (HOST:PORT; a scheduler's own is usually 8786)")
    if not re.fullmatch(r"[0-9]+", port_text) or not 1 <= int(port_text) <= MAX_PORT:
        raise wrong("bad port '%s' (a number from 1 to %d)" % (port_text, MAX_PORT))
    return Address(text=text, protocol=protocol, host=host, port=int(port_text))


def quiet_environment(debug: bool) -> None:
    """Before Dask is imported: the worker processes of a local cluster,
    which inherit this environment, log only what is critical, unless
    debug."""
    if not debug:
        for name, value in WORKER_LOG_ENVIRONMENT.items():
            os.environ.setdefault(name, value)


def ignore_unraisable(hook_arguments: Any) -> None:
    """sys.unraisablehook without debug: what Dask's objects raise while
    they are collected (a client that never connected, closing) is not
    the operator's to read."""


def quiet_dask(debug: bool) -> None:
    """After Dask is imported, unless debug: its log records, its version-
    mismatch warning and the exceptions its objects raise while collected
    kept off the console. A record without a handler of its own would go
    to Python's last-resort handler: the root logger gets one that drops
    it."""
    if debug:
        return
    for name in QUIET_LOGGERS:
        logger = logging.getLogger(name)
        logger.setLevel(SILENT)
        for handler in logger.handlers:
            handler.setLevel(SILENT)
    logging.getLogger().addHandler(logging.NullHandler())
    warnings.filterwarnings("ignore", message=MISMATCH_WARNING)
    sys.unraisablehook = ignore_unraisable


def reach(address: Address, seconds: float) -> None:
    """A TCP connection to the scheduler's host and port, within seconds,
    closed at once; raises ClusterFailure with the system's reason."""
    try:
        with socket.create_connection((address.host, address.port), timeout=seconds):
            pass
    except socket.timeout:
        raise ClusterFailure(["cannot reach the scheduler at %s: no answer within %s s"
                              % (address.text, format_seconds(seconds))]) from None
    except socket.gaierror as error:
        raise ClusterFailure(["cannot reach the scheduler at %s: host '%s' not found (%s)"
                              % (address.text, address.host, error.strerror)]) from None
    except OSError as error:
        raise ClusterFailure(["cannot reach the scheduler at %s: %s"
                              % (address.text, error.strerror or error)]) from None


def format_seconds(seconds: float) -> str:
    """Seconds as the command line gives them: a whole number where whole."""
    return "%d" % seconds if seconds == int(seconds) else "%g" % seconds


class Client(Protocol):
    """What the checks use of a distributed.Client."""

    def wait_for_workers(self, n_workers: int, timeout: Optional[float]) -> None: ...

    def scheduler_info(self) -> Dict[str, Any]: ...

    def submit(self, func: Callable[..., Any], *args: Any, **kwargs: Any) -> Any: ...


def connect(distributed: ModuleType, address: Address, seconds: float) -> Any:
    """The client of the scheduler at address, within seconds; raises
    ClusterFailure."""
    reach(address, seconds)
    try:
        return distributed.Client(address.text, timeout=seconds)
    except (OSError, TimeoutError) as error:
        raise ClusterFailure(["cannot reach the scheduler at %s: no Dask scheduler answered "
                              "within %s s (%s)" % (address.text, format_seconds(seconds),
                                                    error)]) from None


def wait_for_worker(client: Client, address: str, seconds: float) -> None:
    """Returns once at least one worker has joined the scheduler, within
    seconds; raises ClusterFailure otherwise."""
    if client.scheduler_info().get("workers"):
        return
    try:
        if seconds <= 0:
            raise TimeoutError()   # Dask takes a time-out of 0 for none
        client.wait_for_workers(1, timeout=seconds)
    except (TimeoutError, OSError):
        raise ClusterFailure(["no worker joined the scheduler at %s within %s s"
                              % (address, format_seconds(seconds))]) from None


class ProbeRequest(TypedDict):
    """What a probe checks on a worker, as it travels there: the tool and
    its --version output on the submitting side, the list, the inputs the
    submitter can open, the scratch folder."""
    tool: str
    version: str
    list_path: str
    inputs: List[bytes]
    scratch: str


class ProbeReport(TypedDict):
    """What a probe found on a worker: its address, its host and the
    faults, (kind, detail) in FAULT_ORDER, none when it passed."""
    worker: str
    host: str
    faults: List[Tuple[str, str]]


def tool_version(tool: str) -> Tuple[Optional[str], str]:
    """(the first line of tool --version, None when it cannot be run, and
    what went wrong then)."""
    try:
        ran = subprocess.run([tool, "--version"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=TOOL_VERSION_SECONDS, check=False)
    except OSError as error:
        return None, "%s: %s" % (tool, error.strerror or error)
    except subprocess.TimeoutExpired:
        return None, "%s --version gave no answer within %d s" % (tool, TOOL_VERSION_SECONDS)
    if ran.returncode in EXEC_FAILED_CODES:
        return None, "%s cannot be started (exit code %d)" % (tool, ran.returncode)
    lines = ran.stdout.decode(errors="replace").splitlines()
    return (lines[0] if lines else "no version (exit code %d)" % ran.returncode), ""


def readable(name: bytes) -> Optional[str]:
    """None when the file name opens for reading, else the reason."""
    try:
        os.stat(name)
        os.close(os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC))
        return None
    except OSError as error:
        return error.strerror or str(error)


def opened_names(data: bytes) -> List[bytes]:
    """The names of a task list as the tool opens them: one a line, up to a
    NUL, empty ones and those longer than the tool reads skipped."""
    names = [line.split(b"\0", 1)[0] for line in data.replace(b"\r", b"").split(b"\n")[:-1]
             if 0 < len(line) <= MAX_NAME_LENGTH]
    return [name for name in names if name]


def probe_request(tool: str, list_path: str, scratch: str) -> ProbeRequest:
    """The probe of a run: the submitter's tool version and the inputs of
    its list that the submitter can open (those it cannot, the tool
    reports as one run does). Raises ClusterFailure when the tool's
    version cannot be had here."""
    version, reason = tool_version(tool)
    if version is None:
        raise ClusterFailure(["the tool cannot be run here: %s" % reason])
    with open(list_path, "rb") as f:
        names = opened_names(f.read())
    return {"tool": tool, "version": version, "list_path": list_path,
            "inputs": [name for name in dict.fromkeys(names) if readable(name) is None],
            "scratch": scratch}


def worker_address() -> str:
    """The address of the worker this runs on, or the host name outside one."""
    try:
        from distributed import get_worker
        return str(get_worker().address)
    except (ImportError, ValueError):
        return socket.gethostname()


def probe_worker(request: ProbeRequest) -> ProbeReport:
    """Runs on a worker: the tool there answers --version as the
    submitter's does, the list and every input of the request open for
    reading, a file can be made and removed in the scratch folder. The
    first unreadable input is named, with how many more there are."""
    faults: List[Tuple[str, str]] = []
    version, reason = tool_version(request["tool"])
    if version is None:
        faults.append((NO_TOOL, reason))
    elif version != request["version"]:
        faults.append((WRONG_VERSION, "%s there, %s here" % (version, request["version"])))
    unseen = [(os.fsdecode(name), why) for name, why in
              ((name, readable(name)) for name in
               [os.fsencode(request["list_path"])] + request["inputs"]) if why is not None]
    if unseen:
        name, why = unseen[0]
        more = " (and %d more)" % (len(unseen) - 1) if len(unseen) > 1 else ""
        faults.append((CANNOT_SEE, "%s: %s%s" % (name, why, more)))
    trial = os.path.join(request["scratch"], ".probe-%s" % uuid.uuid4().hex)
    try:
        os.close(os.open(trial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600))
        os.unlink(trial)
    except OSError as error:
        faults.append((NOT_WRITABLE, "%s: %s" % (request["scratch"], error.strerror or error)))
    return {"worker": worker_address(), "host": socket.gethostname(), "faults": faults}


def fault_lines(reports: List[ProbeReport]) -> List[str]:
    """One line per kind of fault: the workers that have it, and the detail
    of the first of them."""
    lines = []
    for kind in FAULT_ORDER:
        having = [(report["worker"], detail) for report in reports
                  for k, detail in report["faults"] if k == kind]
        if having:
            workers = ", ".join(worker for worker, detail in having)
            lines.append("%s %s: %s: %s" % ("worker" if len(having) == 1 else "workers",
                                            workers, kind, having[0][1]))
    return lines


def probe_workers(distributed: ModuleType, client: Client, request: ProbeRequest,
                  run_id: str) -> Tuple[List[str], List[str]]:
    """Runs the probe on every worker of the scheduler, each within
    PROBE_SECONDS; returns (the workers that passed, one line per kind of
    fault of those that did not). Raises ClusterFailure when none passed."""
    workers = sorted(client.scheduler_info().get("workers", {}))
    futures = [client.submit(probe_worker, request, workers=[worker], allow_other_workers=False,
                             pure=False, key="quillfinch-probe-%s-%d" % (run_id, n))
               for n, worker in enumerate(workers)]
    if futures:
        try:
            distributed.wait(futures, timeout=PROBE_SECONDS)
        except TimeoutError:
            pass   # the workers that did not answer are named below
    reports: List[ProbeReport] = []
    for worker, future in zip(workers, futures):
        if future.status == "finished":
            report: ProbeReport = future.result()
            report["worker"] = worker
            reports.append(report)
        else:
            why = ("the probe failed there: %s" % future.exception()
                   if future.status == "error"
                   else "no answer to the probe within %d s" % PROBE_SECONDS)
            reports.append({"worker": worker, "host": "", "faults": [(NO_ANSWER, why)]})
        future.release()
    passed = [report["worker"] for report in reports if not report["faults"]]
    lines = fault_lines(reports)
    if not passed:
        raise ClusterFailure(lines + ["no worker of the scheduler passed the probe"])
    return passed, lines


def worker_fault(exit_code: int, stdout: bytes, list_path: str) -> Optional[str]:
    """The reason a task's failure is its worker's doing, or None when it is
    the data's (as one run of the tool fails): the tool could not be
    started there, or it could not open the list or an input that opens
    on this machine."""
    if exit_code in EXEC_FAILED_CODES:
        return "the tool could not be started there (exit code %d)" % exit_code
    found = None
    for found in CANNOT_OPEN.finditer(stdout):
        pass
    if found is not None:
        name = found.group(1)
        if name == os.fsencode(list_path) or readable(name) is None:
            return "cannot see input %s there" % os.fsdecode(name)
    return None

"""The laboratory from Python: zavik-lab's sessions, sweeps and campaigns.

Each call runs the zavik-lab program once, with --json and with --records
into a temporary file, and returns a Result: the summary it printed and its
records, lists of dicts.

    >>> from zavik import lab
    >>> result = lab.run(messages=50, loss=30, options={"prompt": 1})
    >>> result.summary["delivered"]
    50
    >>> len(result.messages)
    50
    >>> lab.sweep("loss", [0, 10, 30], messages=100).summary[2]["value"]
    30
    >>> lab.seeds(1, 200, mixed=True).records[0]["verdict"]
    'good'

Settings are the command line's options as keyword arguments, a dash as
an underscore: messages=50, loss=30, drop_to_server=[3, 4] (a list or tuple
joined with commas), delay="1-5", echo=True (a flag: True gives it, False
or None leaves it out), options="session=1,prompt=1" or
options={"session": 1, "prompt": 1}.  datagrams=True adds a record a
datagram (--records-datagrams).

The program is, in order: the file ZAVIK_LAB names; the one built beside
the package in the source tree (build/default/zavik-lab, next to the
python folder); zavik-lab on PATH.

A command the laboratory refuses (status 2) raises LabError with its
message.  Status 1 (a session that broke delivery or did not finish, or a
file it could not write) is a result still: its `status` says so.
"""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile

__all__ = ["LabError", "Result", "lab_program", "run", "seeds", "sweep"]


class LabError(Exception):
    """zavik-lab refused the command (status 2) or could not be run."""


def lab_program():
    """The zavik-lab to run: ZAVIK_LAB, the source tree's build, or PATH's."""
    named = os.environ.get("ZAVIK_LAB")
    if named:
        return named
    built = pathlib.Path(__file__).resolve().parent.parent.parent / "build" / "default" / "zavik-lab"
    if built.is_file() and os.access(built, os.X_OK):
        return str(built)
    found = shutil.which("zavik-lab")
    if found:
        return found
    raise LabError("zavik-lab not found: set ZAVIK_LAB, build the source tree (build/default), or put it on PATH")


class Result:
    """What a run of the laboratory came to.

    summary: the JSON it printed (a session's object; a sweep's list of
    points; a campaign's {"campaign": ...} object, the seeds that went wrong
    in `wrong`).  records: every record, in the order written; messages,
    datagrams and seeds: those of each kind.  status: the program's exit
    status (0 all good, 1 a session went wrong).
    """

    def __init__(self, summary, records, status, wrong=()):
        self.summary = summary
        self.records = records
        self.status = status
        self.wrong = list(wrong)

    def _of(self, kind):
        return [r for r in self.records if r.get("record") == kind]

    @property
    def messages(self):
        return self._of("message")

    @property
    def datagrams(self):
        return self._of("datagram")

    @property
    def seeds(self):
        return self._of("seed")

    def dataframe(self, kind=None):
        """The records as pandas DataFrames: one of a kind ("message",
        "datagram", "seed"), or a dict of one a kind present."""
        import pandas  # only here: the rest works without it

        if kind is not None:
            return pandas.DataFrame(self._of(kind))
        kinds = []
        for r in self.records:
            if r.get("record") not in kinds:
                kinds.append(r.get("record"))
        return {k: pandas.DataFrame(self._of(k)) for k in kinds}

    def __repr__(self):
        return f"Result(status={self.status}, records={len(self.records)})"


def _option_text(options):
    if isinstance(options, dict):
        return ",".join(f"{key}={value}" for key, value in options.items())
    return str(options)


def _arguments(settings):
    args = []
    for key, value in settings.items():
        if value is None or value is False:
            continue
        flag = "--" + key.replace("_", "-")
        if value is True:
            args.append(flag)
        elif key == "options":
            args += [flag, _option_text(value)]
        elif isinstance(value, (list, tuple)):
            args += [flag, ",".join(str(v) for v in value)]
        else:
            args += [flag, str(value)]
    return args


def _lab(mode_args, settings):
    settings = dict(settings)
    datagrams = settings.pop("datagrams", False)
    for reserved in ("json", "records", "records_datagrams"):
        if reserved in settings:
            raise LabError(f"{reserved}=: set by zavik.lab itself")
    with tempfile.TemporaryDirectory(prefix="zavik-lab-") as work:
        path = os.path.join(work, "records.jsonl")
        command = [lab_program(), *mode_args, *_arguments(settings), "--json", "--records", path]
        if datagrams:
            command.append("--records-datagrams")
        try:
            done = subprocess.run(command, capture_output=True, text=True, check=False)
        except OSError as error:
            raise LabError(f"{command[0]}: {error}") from error
        if done.returncode not in (0, 1):
            said = done.stderr.strip() or f"exit status {done.returncode}"
            raise LabError(said.removeprefix("zavik-lab: ").split("\n(zavik-lab --help")[0])
        records = []
        if os.path.exists(path):
            with open(path, encoding="utf-8") as lines:
                records = [json.loads(line) for line in lines if line.strip()]
    printed = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    return printed, records, done.returncode


def run(**settings):
    """One session: the summary is the session's JSON object."""
    printed, records, status = _lab([], settings)
    return Result(printed[-1] if printed else None, records, status)


def sweep(key, values, **settings):
    """One session a value of key (loss, dup, delay, period_ms, window):
    the summary is the list of points; each record names its point by key."""
    printed, records, status = _lab(["--sweep", f"{key}=" + ",".join(str(v) for v in values)], settings)
    if len(printed) == 1 and isinstance(printed[0], list):
        summary = printed[0]
    else:
        summary = printed
    return Result(summary, records, status)


def seeds(first, last, **settings):
    """A session a seed from first to last: the summary is the campaign's;
    a record a seed (its settings, verdict and counts)."""
    printed, records, status = _lab(["--seeds", f"{first}-{last}"], settings)
    summary = printed[-1] if printed else None
    return Result(summary, records, status, wrong=printed[:-1])

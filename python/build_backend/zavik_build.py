"""A build backend of the standard library alone: a wheel of the pure
Python package zavik/, so that pip builds it with no package index.

It implements the hooks pip calls (PEP 517, and PEP 660 for an editable
install)."""

import base64
import hashlib
import os
import pathlib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
NAME = "zavik"


def _version():
    for line in (ROOT / "pyproject.toml").read_text().splitlines():
        if line.startswith("version = "):
            return line.split('"')[1]
    raise RuntimeError("pyproject.toml names no version")


def _dist_info():
    return "%s-%s.dist-info" % (NAME, _version())


def _metadata():
    return "Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: ZAVIK's engine by hand from Python\n" % (
        NAME, _version())


def _wheel_text():
    return "Wheel-Version: 1.0\nGenerator: zavik_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def _write_wheel(wheel_directory, files):
    """files: (name in the wheel, bytes) pairs; the dist-info is added."""
    info = _dist_info()
    files = list(files) + [(info + "/METADATA", _metadata().encode()), (info + "/WHEEL", _wheel_text().encode())]
    record = "".join(_record_line(name, data) for name, data in files) + info + "/RECORD,,\n"
    wheel_name = "%s-%s-py3-none-any.whl" % (NAME, _version())
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            wheel.writestr(name, data)
        wheel.writestr(info + "/RECORD", record)
    return wheel_name


def _package_files():
    for path in sorted((ROOT / NAME).rglob("*.py")):
        yield path.relative_to(ROOT).as_posix(), path.read_bytes()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    folder = pathlib.Path(metadata_directory) / _dist_info()
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata())
    (folder / "WHEEL").write_text(_wheel_text())
    return _dist_info()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth file that puts this folder on the path.
    return _write_wheel(wheel_directory, [(NAME + "_editable.pth", (str(ROOT) + "\n").encode())])

"""Runs each notebook headless, as a reader would run it from the top, and
fails on the first cell that raises: the notebooks assert their own figures.

Usage: notebooks_test.py NOTEBOOK...
Exits 77 (skipped) when nbclient, nbformat or ipykernel is not installed
(Debian's python3-nbclient, python3-nbformat and python3-ipykernel).
"""

import os
import sys

try:
    import ipykernel  # noqa: F401  (the kernel the notebooks run in)
    import nbformat
    from nbclient import NotebookClient
    from nbclient.exceptions import CellExecutionError
except ImportError as missing:
    print("SKIP: %s (python3-nbclient, python3-nbformat, python3-ipykernel)" % missing)
    sys.exit(77)


def run(path):
    notebook = nbformat.read(path, as_version=4)
    folder = os.path.dirname(os.path.abspath(path))
    client = NotebookClient(notebook, timeout=600, kernel_name="python3", resources={"metadata": {"path": folder}})
    try:
        client.execute()
    except CellExecutionError as error:
        print("FAIL %s:\n%s" % (path, error))
        return False
    cells = sum(1 for cell in notebook.cells if cell.cell_type == "code")
    print("ok   %s: %d cells ran, each one's checks held" % (path, cells))
    return True


if __name__ == "__main__":
    os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")  # the kernel's debugger notes
    results = [run(path) for path in sys.argv[1:]]
    sys.exit(0 if results and all(results) else 1)

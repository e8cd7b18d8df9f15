"""The examples in the package's documentation (help(zavik) and each
module's) run as they are written and print what they say."""
import doctest
import os
import tempfile
import unittest

import zavik
import zavik.engine
import zavik.events
import zavik.lab


def in_a_folder_of_its_own(test):
    # An example may write a file (a log): in a temporary folder, not the caller's.
    test.globs["folder"] = tempfile.TemporaryDirectory()
    test.globs["came_from"] = os.getcwd()
    os.chdir(test.globs["folder"].name)


def back(test):
    os.chdir(test.globs["came_from"])
    test.globs["folder"].cleanup()


def load_tests(loader, tests, ignore):
    for module in (zavik, zavik.engine, zavik.events, zavik.lab):
        tests.addTests(doctest.DocTestSuite(module, setUp=in_a_folder_of_its_own, tearDown=back,
                                            optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE))
    return tests


class EveryModuleShowsAnExample(unittest.TestCase):
    # A module whose documentation holds no example would pass the doctests
    # by having none.
    def test_the_package_the_laboratory_and_the_reader_show_one(self):
        finder = doctest.DocTestFinder()
        for module in (zavik, zavik.lab, zavik.events):
            with self.subTest(module.__name__):
                self.assertTrue(any(t.examples for t in finder.find(module)), module.__name__)


if __name__ == "__main__":
    unittest.main()

"""Order of the suite: tests marked runs_long go first, so that in a run
spread over several processes they start at once on different processes and
the short tests fill in around them, instead of one long test starting last
and holding the run up."""


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "runs_long: takes seconds here (much longer under the sanitizers); "
                   "started first")


def pytest_collection_modifyitems(config, items):
    items.sort(key=lambda item: item.get_closest_marker("runs_long") is None)

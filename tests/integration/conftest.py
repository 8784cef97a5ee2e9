# Puts the harness module beside this file on the import path of every integration test, and
# lets ctest run one file as several shards side by side.
#
# With BREVLIN_TEST_SHARD=I/N in the environment, a run keeps the tests of each file whose
# position among the file's collected tests is I modulo N (0 <= I < N) and leaves the rest to
# the other shards: the N runs of a file together run every test once. A shard left with no
# test passes (a file may have fewer tests than shards).
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def _shard():
    value = os.environ.get("BREVLIN_TEST_SHARD")
    if not value:
        return None
    try:
        index, count = (int(part) for part in value.split("/"))
    except ValueError:
        raise pytest.UsageError(f"BREVLIN_TEST_SHARD={value!r}: expected I/N") from None
    if count < 1 or not 0 <= index < count:
        raise pytest.UsageError(f"BREVLIN_TEST_SHARD={value!r}: expected 0 <= I < N")
    return index, count


def pytest_collection_modifyitems(config, items):
    shard = _shard()
    if shard is None:
        return
    index, count = shard
    position = {}
    kept, left = [], []
    for item in items:
        n = position.get(item.path, 0)
        position[item.path] = n + 1
        (kept if n % count == index else left).append(item)
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = kept


def pytest_sessionfinish(session, exitstatus):
    if _shard() is not None and exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.OK

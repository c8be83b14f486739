"""The JSON parsing conformance suite, read in place from the shared data folder."""
import pytest

from conftest import data_path, location
from tarnix import Fragment, loads


def suite_files(prefix):
    folder = data_path("JSONTestSuite", "test_parsing")
    files = sorted(p for p in folder.iterdir() if p.name.startswith(prefix) and p.suffix == ".json")
    assert files, f"no {prefix} files in {folder}"
    return files


def test_loads_accepts_every_y_file():
    files = suite_files("y_")
    assert len(files) == 95
    failures = []
    for path in files:
        try:
            loads(path.read_bytes())
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append((path.name, repr(e)))
    assert failures == []


def test_loads_rejects_every_n_file_with_a_location():
    files = suite_files("n_")
    assert len(files) == 188
    accepted = []
    for path in files:
        data = path.read_bytes()
        try:
            loads(data)
        except ValueError as e:
            assert 0 <= location(e) <= len(data), path.name
        else:
            accepted.append(path.name)
    assert accepted == []


def test_loads_on_i_files_decodes_or_raises_value_error():
    for path in suite_files("i_"):
        try:
            loads(path.read_bytes())
        except ValueError as e:
            assert location(e) <= path.stat().st_size, path.name


def test_utf8_errors_point_at_the_offending_bytes_in_the_input():
    # Every file that loads or Fragment refuses for its UTF-8: the error stands against the whole
    # input, at the first ill-formed sequence there, as decoding the whole file reports it.
    checked = 0
    for path in suite_files(""):
        data = path.read_bytes()
        for call in (loads, Fragment):
            try:
                call(data)
            except UnicodeDecodeError as e:
                with pytest.raises(UnicodeDecodeError) as whole:
                    data.decode("utf-8")
                assert (e.object, e.start, e.end) == (data, whole.value.start, whole.value.end), (
                    path.name)
                checked += 1
            except ValueError:
                pass
    assert checked >= 20

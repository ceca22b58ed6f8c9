# One measured call of pandas.read_xml() in a fresh Python process, reported
# as child.R reports an R call (run.R starts it the same way, under
# /usr/bin/time -v):
#
#   python3 bench/pandas_route.py time <dump>
#
# prints seconds, rss_kb, call_peak_kb and hwm_kb, one "name<TAB>value" per
# line. pandas reads one table per call, by an XPath to its records, so the
# dump's tables are listed first, before the clock starts, as a user who
# knows the schema would name them; each read_xml() then parses the file
# with lxml and infers the columns' dtypes.
import sys
import time

import pandas as pd
from lxml import etree


def status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return float(line.split()[1])
    return float("nan")


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def table_names(path):
    names = []
    depth = 0
    for event, element in etree.iterparse(path, events=("start", "end")):
        if event == "start":
            depth += 1
            if depth == 2 and element.tag not in names:
                names.append(element.tag)
        else:
            depth -= 1
            if depth <= 1:
                element.clear()
    return names


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode != "time":
        sys.exit("pandas_route.py measures time only")
    root = etree.iterparse(path, events=("start",))
    root_tag = next(root)[1].tag
    del root
    names = table_names(path)
    rss = status_kb("VmRSS")
    hwm_before = status_kb("VmHWM")
    was_reset = reset_peak()
    start = time.time()
    tables = {name: pd.read_xml(path, xpath="/%s/%s" % (root_tag, name),
                                parser="lxml")
              for name in names}
    seconds = time.time() - start
    peak = status_kb("VmHWM") if was_reset else float("nan")
    print("seconds\t%.6f" % seconds)
    print("rss_kb\t%.0f" % rss)
    print("call_peak_kb\t%.0f" % (peak - rss))
    print("hwm_kb\t%.0f" % max(hwm_before, status_kb("VmHWM")))
    print("tables\t%d" % len(tables))


main()

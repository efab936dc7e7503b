#!/usr/bin/env python3
"""Expected calendar values for file times, from Python's datetime.

Usage: filetime_oracle.py SEED COUNT
Prints one line per file time: the file time (100-ns units since 1601-01-01
UTC), then year, month, day of the week (0 Sunday), day, hour, minute,
second and milliseconds. Fixed edge cases come first, then COUNT random
times between 1970 and the end of 9999 (datetime's last year).
"""
import datetime
import random
import sys

EPOCH_1601 = datetime.datetime(1601, 1, 1)
UNIX = 116444736000000000


def line(ft):
    whole, rest = divmod(ft, 10_000_000)
    t = EPOCH_1601 + datetime.timedelta(seconds=whole)
    return "%d %d %d %d %d %d %d %d %d" % (
        ft, t.year, t.month, t.isoweekday() % 7, t.day, t.hour, t.minute,
        t.second, rest // 10_000)


def to_ft(*fields):
    d = datetime.datetime(*fields) - EPOCH_1601
    return (d.days * 86400 + d.seconds) * 10_000_000 + d.microseconds * 10


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    last = to_ft(9999, 12, 31, 23, 59, 59) + 9_999_999
    edges = [UNIX, UNIX + 9_999, UNIX + 10_000, to_ft(2000, 2, 29, 12),
             to_ft(2100, 2, 28, 23, 59, 59) + 9_999_999, to_ft(2100, 3, 1),
             to_ft(2038, 1, 19, 3, 14, 8), to_ft(2400, 12, 31), last]
    rng = random.Random(seed)
    for ft in edges + [rng.randint(UNIX, last) for _ in range(count)]:
        print(line(ft))


if __name__ == "__main__":
    main()

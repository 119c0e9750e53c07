"""The play time of a stored MP4 file, read from its movie header ("mvhd",
or "mehd" for a fragmented file whose header leaves it open)."""
import struct


def boxes(data, start, end):
    """(type, body start, body end) of each box in data[start:end]."""
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, at)
        head = 8
        if size == 1:
            if at + 16 > end:
                return
            size = struct.unpack_from(">Q", data, at + 8)[0]
            head = 16
        elif size == 0:
            size = end - at
        if size < head or at + size > end:
            return
        yield kind.decode("latin-1"), at + head, at + size
        at += size


def header_duration(data, start, end, timescale_first):
    """(timescale, duration) of an "mvhd" body, or the duration alone of an
    "mehd" body (`timescale_first` False)."""
    if start + 4 > end:
        return None
    version = data[start]
    at = start + 4
    if timescale_first:
        at += 16 if version == 1 else 8
        if at + (12 if version == 1 else 8) > end:
            return None
        timescale = struct.unpack_from(">I", data, at)[0]
        duration = struct.unpack_from(">Q" if version == 1 else ">I", data, at + 4)[0]
        return timescale, duration
    if at + (8 if version == 1 else 4) > end:
        return None
    return struct.unpack_from(">Q" if version == 1 else ">I", data, at)[0]


def duration_ms(path, limit=64 << 20):
    """Milliseconds of play time, or None when the file does not say."""
    try:
        with open(path, "rb") as f:
            data = f.read(limit)
    except OSError:
        return None
    for kind, start, end in boxes(data, 0, len(data)):
        if kind != "moov":
            continue
        timescale, duration, fragments = 0, 0, None
        for inner, s, e in boxes(data, start, end):
            if inner == "mvhd":
                found = header_duration(data, s, e, True)
                if found:
                    timescale, duration = found
            elif inner == "mvex":
                for box, s2, e2 in boxes(data, s, e):
                    if box == "mehd":
                        fragments = header_duration(data, s2, e2, False)
        if duration in (0, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF) and fragments:
            duration = fragments
        if timescale and duration not in (0, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF):
            return duration * 1000 // timescale
        return None
    return None

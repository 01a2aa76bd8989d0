#!/usr/bin/env python3
"""Writes a captures folder the way a call recorder leaves it: for every call
a 16-bit mono PCM ".wav" and a ".json" sidecar of the same stem, some calls in
a dated subfolder. Prints one line per call: "<kind> <sidecar path>", kind
being "call", "encrypted" or "short"."""

import json
import math
import os
import struct
import sys
import time
import wave


def write_wav(path, seconds, rate, tone_hz):
    frames = int(seconds * rate)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        samples = (
            int(8000 * math.sin(2 * math.pi * tone_hz * i / rate)) for i in range(frames)
        )
        w.writeframes(b"".join(struct.pack("<h", s) for s in samples))


def sidecar(start, seconds, talkgroup, analog, encrypted, units):
    return {
        "freq": 851012500 if not analog else 154430000,
        "freq_error": 12,
        "signal": -52,
        "noise": -110,
        "source_num": 0,
        "recorder_num": 2,
        "tdma_slot": 0,
        "phase2_tdma": 0,
        "start_time": start,
        "stop_time": start + math.ceil(seconds),
        "emergency": 0,
        "priority": 0,
        "mode": 0,
        "duplex": 0,
        "encrypted": 1 if encrypted else 0,
        "call_length": seconds,
        "talkgroup": talkgroup,
        "talkgroup_tag": "Fire Dispatch" if talkgroup % 2 else "",
        "talkgroup_description": "Demo talkgroup",
        "talkgroup_group_tag": "Fire-Tac",
        "talkgroup_group": "Fire",
        "audio_type": "analog" if analog else "digital tdma" if talkgroup % 3 == 0 else "digital",
        "short_name": "metro" if not analog else "county",
        "freqList": [{"freq": 851012500, "time": start, "pos": 0.0, "len": seconds,
                      "error_count": 0, "spike_count": 0}],
        "srcList": [
            {"src": unit, "time": start + i, "pos": float(i), "emergency": "0",
             "signal_system": "", "tag": f"Engine {unit % 100}" if unit % 2 else ""}
            for i, unit in enumerate(units)
        ],
    }


def main():
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    os.makedirs(root, exist_ok=True)
    start = int(time.time()) - 600
    for i in range(count):
        analog = i % 5 == 4
        encrypted = i == 7
        short = i == 11
        seconds = 0.4 if short else 2.0 + (i % 4)
        rate = 16000 if analog else 8000
        folder = root if i % 3 else os.path.join(root, "2026", "12", "15")
        os.makedirs(folder, exist_ok=True)
        talkgroup = 1000 + i
        stem = os.path.join(folder, f"{talkgroup}-{start + i * 7}_{851012500}-call_{i}")
        write_wav(stem + ".wav", seconds, rate, 440 + 20 * i)
        meta = sidecar(start + i * 7, seconds, talkgroup, analog, encrypted,
                       [7100000 + i, 7200000 + i][: 1 + i % 2])
        with open(stem + ".json", "w") as f:
            json.dump(meta, f, indent=2)
        kind = "encrypted" if encrypted else "short" if short else "call"
        print(kind, stem + ".json")
    # The recorder's audio must have settled before the agent reads it.
    old = time.time() - 60
    for folder, _, files in os.walk(root):
        for name in files:
            os.utime(os.path.join(folder, name), (old, old))


if __name__ == "__main__":
    main()

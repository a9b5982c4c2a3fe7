#!/usr/bin/env python3
"""Load test of one helper: mixed requests from eight concurrent streams.

Every stream keeps one request in flight (eight in all, the helper's limit) and
sends read, list, glob, grep, write_atomic and inspect_artifact in a seeded
random mix. One reader thread takes the answers and hands each to the stream
that owns its id; an answer for an unknown id, a second answer for an id and a
missing answer are all counted. The run is cut into a warm-up and two equal
later phases; at each phase boundary (all streams idle) the helper's open
descriptors and RSS are sampled from /proc. Afterwards every written file is
read from disk and checked against the content and revision of its last write.

usage: load_test.py HELPER [--requests N] [--min-seconds S] [--streams K]
"""
import argparse
import base64
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

OPS = ["read", "list", "glob", "grep", "write_atomic", "inspect_artifact"]
WEIGHTS = [25, 10, 10, 15, 30, 10]
FILES_PER_STREAM = 16


def make_workspace(root):
    """A small source tree the read-only operations look at, and an artifact."""
    for d in range(10):
        os.makedirs(f"{root}/src/d{d}")
        for f in range(20):
            lines = [f"line {n} of file {d}/{f}" + (" needle" if n % 7 == f % 7 else "") for n in range(60)]
            with open(f"{root}/src/d{d}/f{f}.txt", "w") as out:
                out.write("\n".join(lines) + "\n")
    os.makedirs(f"{root}/out")
    with open(f"{root}/out/artifact.bin", "wb") as out:
        out.write(bytes(range(256)) * 4096)  # 1 MiB
    os.makedirs(f"{root}/load")


class Helper:
    def __init__(self, path, workspace):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, bufsize=0)
        self.send_lock = threading.Lock()
        self.lock = threading.Lock()
        self.waiting = {}    # id -> [event, answer]
        self.answered = set()
        self.duplicates = 0
        self.unknown = 0
        self.reader = threading.Thread(target=self._read_answers, daemon=True)
        self.reader.start()

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.proc.stdout.read(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _read_answers(self):
        while True:
            header = self._read_exact(4)
            if header is None:
                return
            payload = self._read_exact(struct.unpack(">I", header)[0])
            if payload is None:
                return
            answer = json.loads(payload)
            rid = answer.get("id")
            with self.lock:
                if rid in self.answered:
                    self.duplicates += 1
                    continue
                slot = self.waiting.pop(rid, None)
                if slot is None:
                    self.unknown += 1
                    continue
                self.answered.add(rid)
            slot[1] = answer
            slot[0].set()

    def request(self, body, timeout=120):
        slot = [threading.Event(), None]
        with self.lock:
            self.waiting[body["id"]] = slot
        payload = json.dumps(body).encode()
        with self.send_lock:
            self.proc.stdin.write(struct.pack(">I", len(payload)) + payload)
        if not slot[0].wait(timeout):
            return None
        return slot[1]

    def sample(self):
        pid = self.proc.pid
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/status") as status:
            rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        return fds, rss

    def close(self):
        self.proc.stdin.close()
        status = self.proc.wait(timeout=120)
        self.reader.join(timeout=10)
        return status, self.proc.stderr.read().decode(errors="replace")


class Stream:
    def __init__(self, index, helper, root_handle, seed):
        self.index = index
        self.helper = helper
        self.root = root_handle
        self.random = random.Random(seed)
        self.count = 0
        self.lost = 0
        self.failures = {}
        self.written = {}  # path -> (bytes, revision)
        self.busy = 0.0

    def body(self, op, rid):
        r = self.random
        base = {"op": op, "id": rid, "root_handle": self.root}
        if op == "read":
            base.update(path=f"src/d{r.randrange(10)}/f{r.randrange(20)}.txt", max_bytes=1 << 20)
        elif op == "list":
            base.update(path=f"src/d{r.randrange(10)}", max_entries=1000)
        elif op == "glob":
            base.update(path="src", pattern=r.choice(["**/*.txt", "d3/*", "**/f1?.txt"]),
                        include_ignored=False, limit=1000)
        elif op == "grep":
            base.update(path=f"src/d{r.randrange(10)}", pattern=r.choice(["needle", "line 4[0-9]", "^line"]),
                        literal=False, ignore_case=False, include=None, exclude=None, context=0, limit=200)
        elif op == "write_atomic":
            path = f"load/s{self.index}/w{r.randrange(FILES_PER_STREAM)}.txt"
            data = f"{rid} {r.random()}\n".encode() * r.randrange(1, 64)
            previous = self.written.get(path)
            base.update(path=path, bytes=base64.b64encode(data).decode(),
                        expected_revision=previous[1] if previous else None)
            return base, (path, data)
        elif op == "inspect_artifact":
            base.update(path="out/artifact.bin", prefix_size=r.choice([None, 4096, 65536]))
        return base, None

    def run(self, count, deadline_of):
        for _ in range(count):
            n = self.count
            self.count += 1
            target = deadline_of(n)
            now = time.monotonic()
            if target > now:
                time.sleep(target - now)
            op = self.random.choices(OPS, WEIGHTS)[0]
            rid = f"s{self.index}-{n}"
            body, write = self.body(op, rid)
            started = time.monotonic()
            answer = self.helper.request(body)
            self.busy += time.monotonic() - started
            if answer is None:
                self.lost += 1
                continue
            if not answer.get("ok"):
                code = answer.get("error", {}).get("code", "?")
                key = f"{op}:{code}:{answer.get('error', {}).get('message', '')[:80]}"
                self.failures[key] = self.failures.get(key, 0) + 1
                continue
            if write:
                path, data = write
                revision = answer["result"].get("revision")
                if revision != hashlib.sha256(data).hexdigest():
                    self.failures["write_atomic:wrong revision"] = self.failures.get("write_atomic:wrong revision", 0) + 1
                self.written[path] = (data, revision)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("helper")
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--min-seconds", type=float, default=60)
    parser.add_argument("--streams", type=int, default=8)
    args = parser.parse_args()

    workspace = tempfile.mkdtemp(prefix="zenlow-load.", dir="/var/tmp")
    try:
        make_workspace(workspace)
        for s in range(args.streams):
            os.makedirs(f"{workspace}/load/s{s}")
        helper = Helper(args.helper, workspace)
        start_sample = helper.sample()
        st = os.stat(workspace)
        bound = helper.request({"op": "bind_root", "id": "bind", "root": workspace,
                                "expected_identity": {"device": str(st.st_dev), "file": str(st.st_ino)},
                                "protected_paths": [], "shell": None})
        if not bound or not bound.get("ok"):
            sys.exit(f"bind_root failed: {bound}")
        root = bound["result"]["root_handle"]

        streams = [Stream(s, helper, root, 1000 + s) for s in range(args.streams)]
        per_stream = args.requests // args.streams
        # Warm-up a fifth, then two equal phases.
        warmup = per_stream // 5
        phase = (per_stream - warmup) // 2
        plan = [("warm-up", warmup), ("phase A", phase), ("phase B", per_stream - warmup - phase)]
        # Requests are paced so that the whole run lasts at least min-seconds:
        # each stream's last request starts at min-seconds.
        spacing = args.min_seconds / max(per_stream - 1, 1)
        t0 = time.monotonic()
        samples = [("start", start_sample)]
        timings = []
        for name, count in plan:
            began = time.monotonic()
            threads = [threading.Thread(target=s.run, args=(count, lambda n: t0 + n * spacing)) for s in streams]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            timings.append((name, count * len(streams), time.monotonic() - began))
            samples.append((f"after {name}", helper.sample()))
        elapsed = time.monotonic() - t0
        status, stderr = helper.close()

        # Every written file holds the content and revision of its last write.
        bad_files = 0
        for s in streams:
            for path, (data, revision) in s.written.items():
                with open(f"{workspace}/{path}", "rb") as f:
                    on_disk = f.read()
                if on_disk != data or hashlib.sha256(on_disk).hexdigest() != revision:
                    bad_files += 1
        leftovers = [name for s in range(args.streams) for name in os.listdir(f"{workspace}/load/s{s}")
                     if not name.startswith("w")]

        total = sum(s.count for s in streams)
        lost = sum(s.lost for s in streams)
        failures = {}
        for s in streams:
            for k, v in s.failures.items():
                failures[k] = failures.get(k, 0) + v
        busy = sum(s.busy for s in streams)
        print(f"requests: {total} from {args.streams} streams in {elapsed:.1f} s "
              f"({total / elapsed:.0f} requests/s paced; mean answer time {1000 * busy / total:.2f} ms, "
              f"unpaced capacity about {total / (busy / args.streams):.0f} requests/s)")
        for name, count, seconds in timings:
            print(f"  {name}: {count} requests in {seconds:.1f} s")
        print(f"answers lost: {lost}, duplicated: {helper.duplicates}, unknown ids: {helper.unknown}")
        for name, (fds, rss) in samples:
            print(f"  {name}: {fds} descriptors, RSS {rss} KiB")
        (_, (fds_a, rss_a)), (_, (fds_b, rss_b)) = samples[-2], samples[-1]
        growth = rss_b - rss_a
        print(f"phase B against phase A: descriptors {fds_b - fds_a:+d}, RSS {growth:+d} KiB")
        written = sum(len(s.written) for s in streams)
        print(f"written files checked: {written}, wrong: {bad_files}, stray files: {len(leftovers)}")
        print(f"failed answers: {sum(failures.values())}")
        for k, v in sorted(failures.items()):
            print(f"  {v} x {k}")
        print(f"helper exit status: {status}")
        if stderr.strip():
            print("helper stderr:\n" + stderr)
        ok = (lost == 0 and helper.duplicates == 0 and helper.unknown == 0 and not failures and bad_files == 0
              and not leftovers and fds_b == fds_a and growth <= 4096 and status == 0
              and total == args.requests - args.requests % args.streams and elapsed >= args.min_seconds)
        print("PASS" if ok else "FAIL")
        return 0 if ok else 1
    finally:
        shutil.rmtree(workspace, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

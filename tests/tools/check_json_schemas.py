#!/usr/bin/env python3
"""Every corvidctl command's --json document checked against its shipped JSON Schema.

Runs corvidctl on its embedded simulator and on a rack of two corvid-sim processes, and
validates each document (results, error objects, one result per probe) with jsonschema.
"""
import argparse
import copy
import json
import os
import subprocess
import sys
import tempfile
import time

import jsonschema


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvidctl", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--schemas", required=True)
    args = parser.parse_args()
    args.corvidctl = os.path.abspath(args.corvidctl)
    args.sim = os.path.abspath(args.sim)

    failures = []
    schemas = {}

    def schema_for(command):
        name = command if command else "error"
        if name not in schemas:
            path = os.path.join(args.schemas, "corvidctl-%s.schema.json" % name)
            with open(path) as f:
                schema = json.load(f)
            jsonschema.Draft202012Validator.check_schema(schema)
            schemas[name] = jsonschema.Draft202012Validator(schema)
        return schemas[name]

    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ)
        env.update({"CORVID_SIM": args.sim, "XDG_STATE_HOME": os.path.join(tmp, "state"),
                    "CORVIDU_IO_PORTS": os.path.join(tmp, "empty")})
        os.mkdir(os.path.join(tmp, "empty"))
        with open(os.path.join(tmp, "fw.bin"), "wb") as f:
            f.write(bytes(range(256)) * 20)
        with open(os.path.join(tmp, "app.bin"), "wb") as f:
            f.write(bytes(range(256)) * 16)
        with open(os.path.join(tmp, "opts.cfg"), "w") as f:
            f.write("[EmulatorId=000]\nEmuLogVerbose=2\nEmuFrobnicate=1\nEmuNote\n")
        flash = os.path.join(tmp, "flash.bin")

        def run(argv, want_exit, extra_env=None):
            run_env = dict(env)
            run_env.update(extra_env or {})
            p = subprocess.run([args.corvidctl, "--json", "--no-progress"] + argv, cwd=tmp,
                               env=run_env, capture_output=True, text=True, timeout=60)
            label = " ".join(argv)
            if p.returncode != want_exit:
                failures.append("%s: exit %d, not %d: %s" % (label, p.returncode, want_exit,
                                                             p.stderr.strip()))
            try:
                doc = json.loads(p.stdout)
            except ValueError as e:
                failures.append("%s: no JSON document (%s): %r" % (label, e, p.stdout[:200]))
                return None
            errors = sorted(schema_for(doc.get("command")).iter_errors(doc), key=str)
            for e in errors[:3]:
                failures.append("%s: %s at %s" % (label, e.message, list(e.absolute_path)))
            return doc

        sim = ["--sim", "--sim-flash", flash]
        run(sim + ["list"], 0)
        run(sim + ["info"], 0)
        run(sim + ["load", "app.bin", "--address", "0x20000000"], 0)
        store = run(sim + ["store", "app.bin", "--address", "0x20000000"], 0)
        run(sim + ["firmware", "fw.bin"], 0)
        # A windowed run that failed on a request and its second run at window 1.
        retried = run(sim + ["--sim-fault", "cmd=CMD_WRITE_FLASH,nth=2,kind=refuse,status=4",
                             "firmware", "fw.bin", "--window", "4"], 0)
        if retried and not (retried.get("window") == 4 and retried.get("retry")):
            failures.append("firmware --window 4 with a refused write: no retry told: %r"
                            % retried)
        run(sim + ["--sim-fault", "cmd=CMD_WRITE_FLASH,nth=2,kind=refuse,status=4", "store",
                   "app.bin", "--address", "0x20000000", "--window", "2"], 0)
        run(sim + ["net", "--ip", "10.0.0.2", "--netmask", "255.0.0.0", "--gateway", "10.0.0.1"],
            0)
        run(sim + ["usb-serial", "on"], 0)
        run(sim + ["msg", "ping"], 0)
        run(["opts", "opts.cfg"], 0)
        if store and "backup" in store:
            run(sim + ["config-restore", store["backup"]], 0)
        # Failures: each an error object of its command, or of none.
        run(["info"], 3)
        run(["list"], 0)
        run(sim + ["firmware", "missing.bin"], 4)
        run(sim + ["--sim-fault", "cmd=0x000B,nth=2,kind=refuse,status=1", "firmware", "fw.bin"],
            1)
        run(["net", "--ip", "1.2.3"], 2)
        run(["frobnicate"], 2)

        # A rack: two simulators in one ports directory, the second refusing a write.
        ports = os.path.join(tmp, "ports")
        sims = []
        for com, extra in ((1, []), (2, ["--fault", "cmd=0x000B,nth=2,kind=refuse,status=1"])):
            ready = os.path.join(tmp, "ready%d" % com)
            sims.append(subprocess.Popen([args.sim, "--ports", ports, "--com", str(com),
                                          "--quiet", "--ready-file", ready] + extra))
            deadline = time.time() + 10
            while not os.path.exists(ready) and time.time() < deadline:
                time.sleep(0.02)
        try:
            rack = {"CORVIDU_IO_PORTS": ports}
            run(["--all", "info"], 0, rack)
            doc = run(["--all", "firmware", "fw.bin"], 1, rack)
            if doc and [p["ok"] for p in doc.get("probes", [])] != [True, False]:
                failures.append("--all firmware: not one success and one failure: %r" % doc)
            run(["list"], 0, rack)
            run(["usb-serial", "on"], 2, rack)
        finally:
            for s in sims:
                s.terminate()
                s.wait()

    # The schemas must refuse what they exist to refuse: an address as text, an unknown key.
    info = schemas["info"]
    bad = {"schema": 1, "command": "firmware", "image": "x", "bytes": 1, "wrapped_bytes": 256,
           "address": "0x00000000", "confirmed": True}
    if schema_for("firmware").is_valid(bad):
        failures.append("the firmware schema takes an address written as text")
    unwindowed = dict(bad, address=0)
    if schema_for("firmware").is_valid(unwindowed):
        failures.append("the firmware schema takes a result without its window")
    if not schema_for("firmware").is_valid(dict(unwindowed, window=8, retry=None)):
        failures.append("the firmware schema refuses a result with its window")
    if info.is_valid({"schema": 1, "command": "info", "surprise": 1}):
        failures.append("the info schema takes a document without its keys")

    for f in failures:
        print("FAIL:", f)
    print("%d schemas used, %d failures" % (len(schemas), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

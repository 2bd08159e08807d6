"""Runs each GoogleTest program of a Wine build once and lets ctest list
and report every case.

A Wine start costs seconds (far more under qemu-i386), so one start per
case made the Windows stages the slowest of CI. Instead:

  discover CONFIG OUT   lists the cases of every program (in parallel, only
                        programs newer than their list) and writes the ctest
                        tests to OUT: per program a test named after it that
                        runs the program once (a ctest fixture), and per case
                        a test that reports that case's result from the run
  run CONFIG PROGRAM    the run: every case but those listed to run alone or
                        to skip; after a crash or a hang it goes on with the
                        cases not reached
  (gtest_case.sh reports a case: its output, and its result as exit code)
  alone CONFIG PROGRAM CASE   runs one case in a process of its own
  skip CONFIG PROGRAM CASE    a case this route cannot run: runs its control;
                        when the control shows the route's fault the case is
                        skipped with the control's result, else it runs alone

CONFIG (JSON, written by tests/CMakeLists.txt) names the runner command,
the environment, the programs and their cases that run alone or are
skipped, with the control and reason of each.
"""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77  # ctest's skip code, as the Wine wrapper uses it
RUN_TIMEOUT = 900  # a whole program, generous for a loaded machine
CASE_TIMEOUT = 600
LIST_TIMEOUT = 600


def load(path):
    with open(path) as f:
        config = json.load(f)
    env = dict(os.environ)
    for entry in config["environment"]:
        name, _, value = entry.partition("=")
        env[name] = value
    config["env"] = env
    config["by_name"] = {p["name"]: p for p in config["programs"]}
    return config


def execute(command, env, timeout):
    """Runs command in a session of its own; returns (code, output, hung).
    A hang ends the whole session (Wine and whatever it started)."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=env, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=timeout)
        return process.returncode, output.decode("utf-8", "replace"), False
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        output, _ = process.communicate()
        return None, output.decode("utf-8", "replace"), True


def parse_list(text):
    """The case names of --gtest_list_tests output."""
    cases, suite = [], None
    for line in text.replace("\r", "").splitlines():
        line = line.split("#", 1)[0].rstrip()
        if not line:
            continue
        if not line.startswith(" "):
            suite = line.strip() if line.endswith(".") else None
        elif suite:
            cases.append(suite + line.strip())
    return cases


def list_path(config, program):
    return os.path.join(config["state"], program["name"] + ".cases")


def results_folder(config, name):
    return os.path.join(config["state"], name + ".results")


def file_name(case_name):
    """A case's result file: parameterised names hold slashes."""
    return case_name.replace("/", "~")


RESULT_NAMES = {"OK": "passed", "SKIPPED": "skipped"}


def discover_one(config, program):
    """The cases of one program: from the cached list while the program is
    older than it, else listed again. None when the program cannot start."""
    path = list_path(config, program)
    try:
        if os.path.getmtime(path) >= os.path.getmtime(program["path"]):
            with open(path) as f:
                return json.load(f)
    except OSError:
        pass
    code, output, hung = execute(config["runner"] + [program["path"], "--gtest_list_tests"], config["env"],
                                 LIST_TIMEOUT)
    cases = parse_list(output) if code == 0 else None
    if cases is not None:
        with open(path + ".new", "w") as f:
            json.dump(cases, f)
        os.replace(path + ".new", path)
    return cases


def cmake_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace(";", "\\;") + '"'


def discover(config_path, out):
    config = load(config_path)
    os.makedirs(config["state"], exist_ok=True)
    programs = config["programs"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, os.cpu_count() or 1)) as pool:
        found = list(pool.map(lambda p: discover_one(config, p), programs))
    me = [config["python"], os.path.abspath(__file__)]
    reporter = ["/bin/sh", os.path.join(os.path.dirname(os.path.abspath(__file__)), "gtest_case.sh")]
    lines = []

    def test(name, command, properties):
        lines.append("add_test(%s %s)" % (cmake_quote(name), " ".join(cmake_quote(c) for c in command)))
        props = " ".join("%s %s" % (k, cmake_quote(v)) for k, v in properties)
        lines.append("set_tests_properties(%s PROPERTIES %s)" % (cmake_quote(name), props))

    environment = ";".join(e.replace(";", "\\;") for e in config["environment"])
    for program, cases in zip(programs, found):
        name = program["name"]
        lock = [("RESOURCE_LOCK", program["lock"])] if program.get("lock") else []
        common = [("SKIP_RETURN_CODE", "77"), ("ENVIRONMENT", environment)]
        if cases is None:
            # Wine cannot start here: one test that says so (the wrapper
            # skips with 77, or fails where Wine is required).
            test(name, config["runner"] + [program["path"]], common + [("TIMEOUT", "600")] + lock)
            continue
        alone = set(program.get("alone", []))
        skipped = {s["case"] for s in program.get("skip", [])}
        fixture = name + "_run"
        test(name, me + ["run", config_path, name], common + [("TIMEOUT", str(3 * RUN_TIMEOUT)),
                                                              ("FIXTURES_SETUP", fixture)] + lock)
        for case in cases:
            if case in skipped:
                test(case, me + ["skip", config_path, name, case], common + [("TIMEOUT", "900")] + lock)
            elif case in alone:
                test(case, me + ["alone", config_path, name, case], common + [("TIMEOUT", "900")] + lock)
            else:
                test(case, reporter + [results_folder(config, name), file_name(case), case, name],
                     common + [("FIXTURES_REQUIRED", fixture)])
    with open(out + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(out + ".new", out)
    return 0


CASE_LINE = re.compile(r"^\[ +(RUN|OK|FAILED|SKIPPED) +\] ([^ ,]+)")


def parse_run(output, results):
    """Adds the cases that output finished to results; returns the case the
    output ended in, if any, with its lines."""
    current, lines = None, []
    for line in output.replace("\r", "").splitlines():
        match = CASE_LINE.match(line)
        if match and match.group(1) == "RUN":
            current, lines = match.group(2), [line]
            continue
        if current is None:
            continue
        lines.append(line)
        if match and match.group(2) == current:
            results[current] = {"status": match.group(1), "output": "\n".join(lines)}
            current, lines = None, []
    return current, "\n".join(lines)


def run(config_path, name):
    config = load(config_path)
    program = config["by_name"][name]
    with open(list_path(config, program)) as f:
        cases = json.load(f)
    folder = results_folder(config, name)
    shutil.rmtree(folder, ignore_errors=True)
    own = set(program.get("alone", [])) | {s["case"] for s in program.get("skip", [])}
    results, unexplained = {}, []
    started = time.monotonic()
    while True:
        left = [c for c in cases if c not in results and c not in own]
        if not left:
            break
        done = [c for c in cases if c in results or c in own]
        env = dict(config["env"])
        if done:
            env["GTEST_FILTER"] = "-" + ":".join(done)
        code, output, hung = execute(config["runner"] + [program["path"]], env, RUN_TIMEOUT)
        sys.stdout.write(output)
        sys.stdout.flush()
        reached = len(results)
        current, lines = parse_run(output, results)
        if current is not None:
            why = "no end within %d s" % RUN_TIMEOUT if hung else "the program ended in it (exit code %s)" % code
            results[current] = {"status": "FAILED", "output": lines + "\n[ FAILED ] " + why}
        if hung and current is None:
            unexplained.append("the program hung outside any case")
            break
        if current is None and code not in (0, 1):
            unexplained.append("the program ended with exit code %s after its cases" % code)
        if current is None and code == 1 and not any(r["status"] == "FAILED" for r in results.values()):
            unexplained.append("exit code 1 without a failed case")
        if len(results) == reached:
            break
        if time.monotonic() - started > 2 * RUN_TIMEOUT:
            unexplained.append("gave up after %d s" % (time.monotonic() - started))
            break
    for case in cases:
        if case not in results and case not in own:
            results[case] = {"status": "FAILED", "output": "[ FAILED ] %s: no result; the run of %s never reached it"
                                                           % (case, name)}
    os.makedirs(folder)
    for case_name, result in results.items():
        path = os.path.join(folder, file_name(case_name) + "." + RESULT_NAMES.get(result["status"], "failed"))
        with open(path, "w") as f:
            f.write(result["output"] + "\n")
    if unexplained:
        print("\n%s: %s" % (name, "; ".join(unexplained)))
        return 1
    return 0


def alone(config_path, name, case_name):
    config = load(config_path)
    program = config["by_name"][name]
    env = dict(config["env"])
    env.pop("GTEST_FILTER", None)
    code, output, hung = execute(config["runner"] + [program["path"], "--gtest_filter=" + case_name], env,
                                 CASE_TIMEOUT)
    print(output)
    if hung:
        print("[ FAILED ] %s: no end within %d s" % (case_name, CASE_TIMEOUT))
        return 1
    if code == 0 and ("[  SKIPPED ] " + case_name) in output.replace("\r", ""):
        return SKIP
    return code


def skip(config_path, name, case_name):
    config = load(config_path)
    entry = next(s for s in config["by_name"][name]["skip"] if s["case"] == case_name)
    code, output, hung = execute(config["runner"] + entry["control"], config["env"], CASE_TIMEOUT)
    shown = output.strip().replace("\r", "") or "(no output)"
    result = "no end within %d s" % CASE_TIMEOUT if hung else "exit code %s: %s" % (code, shown)
    if hung or code != 0:
        print("skipped on this route: %s; its control %s shows the same: %s"
              % (entry["reason"], os.path.basename(entry["control"][0]), result))
        return SKIP
    print("the control %s passes here (%s): the case runs" % (os.path.basename(entry["control"][0]), result))
    return alone(config_path, name, case_name)


def main(argv):
    commands = {"discover": discover, "run": run, "alone": alone, "skip": skip}
    if len(argv) < 3 or argv[1] not in commands:
        print(__doc__)
        return 2
    return commands[argv[1]](*argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))

# A whole night with platekit: every raw frame calibrated by rawprep, plate
# solved by platesolve and rendered by platemark, one job per frame and step, so that any number of
# frames run at once and an interrupted night resumes where it stopped;
# then the night's pointing records taken by mapper from the calibrated
# frames, and last nightreport's page of the night. A frame that fails costs only its own outputs and its record:
# the other frames go on (with the profile's keep-going), the records are
# made from the frames that were calibrated, and the run ends with
# snakemake's failure status.
#
#   snakemake -s workflows/night.smk --profile workflows/profiles/local -j 2 \
#       --config raw=night dark=night/dark.fit flat=night/flat.fit out=processed
#
# Settings (--config key=value, or a YAML file given with --configfile):
#   raw               directory of the raw frames (required)
#   dark, flat        the master dark and flat frames; or, instead of them:
#   darks, flats      file patterns (separated by spaces) of the night's raw
#                     darks and flats, which masterframe combines into
#                     masters/dark.fit (median) and masters/flat.fit
#                     (normalised median); a frame it cannot use is left out
#                     and named in logs/masters/
#   flatdarks         file patterns of darks of the flats' exposure, combined
#                     into masters/flatdark.fit and taken from every flat
#   bias              a master bias, taken from every frame first (rawprep -z)
#   darklib           in place of dark: a directory of master darks, from which
#                     rawprep picks each frame's by EXPTIME and temperature (-D)
#   defects           a defect map whose pixels rawprep repairs (-r)
#   out               output directory (default night-out): cal/ calibrated
#                     frames, jpeg/ pictures, pointing.dat the pointing
#                     records, logs/ what each job printed
#   pattern           file patterns of the raw frames in raw, separated by
#                     spaces (default "*.fit *.fits *.fts"); the dark and flat
#                     are never taken as raw frames
#   telescope_log     the mount's position log for mapper (default: none, the
#                     records then use the positions in the frame headers)
#   targets           target list that platemark marks on the pictures
#   solve             yes (the default): every calibrated frame is plate
#                     solved in place by platesolve, its line in solve/; no:
#                     the frames keep whatever WCS they have
#   platesolve_options platesolve options, e.g. "-s 3.0,5 -t 20" (default none)
#   rawprep_options   further rawprep options, e.g. "-m 5 -n" (default none)
#   platemark_options platemark options (default "-C", the header caption)
#   report            yes (the default): the run ends with nightreport's page
#                     of the night, report/index.html (frame quality, the
#                     table, plots, pictures), made like pointing.dat at the
#                     end of every run; no: none
#   report_options    nightreport options, e.g. "-F 4.5 -N 200" (the limits
#                     of a good frame; default the night's own)
#
# The tools are taken from PATH. Relative paths are read from the directory
# snakemake is started in, which also holds snakemake's own bookkeeping
# (.snakemake/). workflows/profiles/ holds the settings for this machine
# (local) and for a Slurm cluster (slurm).

import glob
import os
import shlex
import sys


# A setting the night cannot run without ends the run with one line, not a
# Python traceback: Snakemake reports every exception raised while it reads
# this file, SystemExit included, with a traceback, so the process ends here
# (nothing has been started or locked yet).
def stop(message):
    print(f"night.smk: {message}", file=sys.stderr, flush=True)
    os._exit(1)


def setting(key, default=None):
    value = config.get(key, default)
    if value is None:
        stop(f"set {key} with --config {key}=...")
    return str(value)


def absolute(key, default=None):
    value = setting(key, default)
    return os.path.abspath(value) if value else ""


# The files that match a setting's patterns, as absolute paths; patterns
# that are given and match nothing stop the night.
def files_of(key):
    patterns = setting(key, "")
    paths = set()
    for pattern in patterns.split():
        paths.update(os.path.abspath(p) for p in glob.glob(pattern) if os.path.isfile(p))
    if patterns and not paths:
        stop(f"no files match {key}='{patterns}'")
    return sorted(paths)


RAW = absolute("raw")
OUT = os.path.normpath(setting("out", "night-out"))
OUT_ABS = os.path.abspath(OUT)
RAW_DARKS = files_of("darks")
RAW_FLATS = files_of("flats")
RAW_FLATDARKS = files_of("flatdarks")
BIAS = absolute("bias", "")
DARKLIB = absolute("darklib", "")
DEFECTS = absolute("defects", "")
DARK = OUT_ABS + "/masters/dark.fit" if RAW_DARKS else absolute("dark", "" if DARKLIB else None)
if DARK and DARKLIB:
    stop("set dark (or darks) or darklib, not both")
FLAT = OUT_ABS + "/masters/flat.fit" if RAW_FLATS else absolute("flat")
FLATDARK = OUT_ABS + "/masters/flatdark.fit" if RAW_FLATDARKS else ""
TELESCOPE_LOG = absolute("telescope_log", "")
TARGETS = absolute("targets", "")
PATTERNS = setting("pattern", "*.fit *.fits *.fts")
RAWPREP_OPTIONS = setting("rawprep_options", "")
PLATEMARK_OPTIONS = setting("platemark_options", "-C")
SOLVE = setting("solve", "yes")
if SOLVE not in ("yes", "no"):
    stop(f"solve is yes or no, not {SOLVE}")
PLATESOLVE_OPTIONS = setting("platesolve_options", "")
REPORT = setting("report", "yes")
if REPORT not in ("yes", "no"):
    stop(f"report is yes or no, not {REPORT}")
REPORT_OPTIONS = setting("report_options", "")

# mapper falls back to the header positions when its log cannot be opened;
# a path below a plain file can never be opened, whatever the disk holds.
MAPPER_LOG = TELESCOPE_LOG or "/dev/null/no-telescope-log"


def raw_frames():
    if not os.path.isdir(RAW):
        stop(f"raw frame directory {RAW} does not exist")
    not_frames = {DARK, FLAT, TELESCOPE_LOG, TARGETS, BIAS, DEFECTS, *RAW_DARKS, *RAW_FLATS,
                  *RAW_FLATDARKS}
    names = set()
    for pattern in PATTERNS.split():
        for path in glob.glob(os.path.join(glob.escape(RAW), pattern)):
            if os.path.isfile(path) and os.path.abspath(path) not in not_frames:
                names.add(os.path.basename(path))
    if not names:
        stop(f"no raw frames match '{PATTERNS}' in {RAW}")
    return sorted(names)


FRAMES = raw_frames()

wildcard_constraints:
    frame="[^/]+",

localrules:
    all,


rule all:
    input:
        expand(OUT + "/cal/{frame}", frame=FRAMES),
        expand(OUT + "/jpeg/{frame}.jpg", frame=FRAMES),
        expand(OUT + "/solve/{frame}.txt", frame=FRAMES) if SOLVE == "yes" else [],


# The masters, when the night's raw darks and flats are given, by absolute
# path as rawprep's rule takes them. masterframe
# -K leaves out a frame it cannot use (named in the log, and the job still
# succeeds as long as a master was written). Memory: masterframe's bound of
# 1024 MiB by default, with room for its buffers.
def master_command(options):
    return ("masterframe -K " + options + " -o {output:q} {params.frames} > {log:q} 2>&1"
            " || test -f {output:q}")


rule master_dark:
    input:
        RAW_DARKS,
    output:
        OUT_ABS + "/masters/dark.fit",
    log:
        OUT + "/logs/masters/dark.log",
    params:
        frames=lambda wildcards, input: " ".join(shlex.quote(f) for f in input),
    resources:
        mem_mb=1200,
        runtime=30,
    shell:
        master_command("")


rule master_flatdark:
    input:
        RAW_FLATDARKS,
    output:
        OUT_ABS + "/masters/flatdark.fit",
    log:
        OUT + "/logs/masters/flatdark.log",
    params:
        frames=lambda wildcards, input: " ".join(shlex.quote(f) for f in input),
    resources:
        mem_mb=1200,
        runtime=30,
    shell:
        master_command("")


rule master_flat:
    input:
        flats=RAW_FLATS,
        flatdark=[FLATDARK] if FLATDARK else [],
    output:
        OUT_ABS + "/masters/flat.fit",
    log:
        OUT + "/logs/masters/flat.log",
    params:
        frames=lambda wildcards, input: " ".join(shlex.quote(f) for f in input.flats),
        dark=("-d " + shlex.quote(FLATDARK)) if FLATDARK else "",
    resources:
        mem_mb=1200,
        runtime=30,
    shell:
        master_command("-n {params.dark}")


# rawprep names its output after the operand, so it runs in the raw
# directory and writes straight into cal/. Memory: the frame, dark and flat
# as floats, twice their 16-bit files (107 MiB for three files of 16 MiB),
# asked for with room to spare.
def calibration_options():
    given = [("-z", BIAS), ("-D", DARKLIB), ("-r", DEFECTS), ("-d", DARK)]
    return " ".join(option + " " + shlex.quote(path) for option, path in given if path)


rule calibrate:
    input:
        raw=RAW + "/{frame}",
        masters=[path for path in (BIAS, DEFECTS, DARK) if path],
        flat=FLAT,
    output:
        OUT + "/cal/{frame}",
    log:
        OUT + "/logs/calibrate/{frame}.log",
    params:
        options=RAWPREP_OPTIONS,
        calibration=calibration_options(),
    resources:
        mem_mb=lambda wildcards, input: 100 + 4 * int(input.size_mb),
        runtime=10,
    shell:
        "cd {RAW:q} && rawprep -k {params.options} {params.calibration} -f {input.flat:q}"
        " -w {OUT_ABS:q}/cal/ {wildcards.frame:q} > {OUT_ABS:q}/logs/calibrate/{wildcards.frame:q}.log 2>&1"


# platesolve writes the plate solution into the calibrated frame itself
# (through a temporary copy, so the frame is never half-written) and its
# line of results into solve/<frame>.txt. A frame it cannot solve (status
# 2: clouds, too few stars, a field the index cannot solve) keeps its file
# as it was and is rendered all the same; it only gets no pointing record.
# The job's time: platesolve's own time-out (30 s unless -t) and room.
rule solve:
    input:
        cal=OUT + "/cal/{frame}",
    output:
        OUT + "/solve/{frame}.txt",
    log:
        OUT + "/logs/solve/{frame}.log",
    params:
        options=PLATESOLVE_OPTIONS,
    resources:
        mem_mb=lambda wildcards, input: 200 + 4 * int(input.size_mb),
        runtime=5,
    shell:
        "status=0; platesolve {params.options} {input.cal:q} > {output:q}.part 2> {log:q} || status=$?;"
        " if [ $status -eq 0 ] || [ $status -eq 2 ]; then mv {output:q}.part {output:q};"
        " else rm -f {output:q}.part; exit $status; fi"


# platemark writes <name>.jpg into its working directory. Memory: the plane
# as floats and the picture, about five times a 16-bit file (83 MiB for
# 16 MiB), asked for with room to spare.
rule render:
    input:
        cal=OUT + "/cal/{frame}",
        solved=[OUT + "/solve/{frame}.txt"] if SOLVE == "yes" else [],
        targets=[TARGETS] if TARGETS else [],
    output:
        OUT + "/jpeg/{frame}.jpg",
    log:
        OUT + "/logs/render/{frame}.log",
    params:
        options=PLATEMARK_OPTIONS,
        targets=("-t " + shlex.quote(TARGETS)) if TARGETS else "",
    resources:
        mem_mb=lambda wildcards, input: 100 + 8 * int(input.size_mb),
        runtime=10,
    shell:
        "cd {OUT_ABS:q}/jpeg && platemark -k {params.options} {params.targets} ../cal/{wildcards.frame:q}"
        " > {OUT_ABS:q}/logs/render/{wildcards.frame:q}.log 2>&1"


# The night's pointing records under mapper's two fixed lines, the file a
# pointing-model analysis reads: made at the end of every run, whether
# every job succeeded or not, so that a frame that failed costs only its
# own record. mapper runs once per calibrated frame, in the output
# directory so that each record names its frame as cal/<name>: a frame
# without a plate solution (status 2), without exposure times (3) or
# without a matching log entry (4) gets no record and the others go on.
# mapper's reasons are in logs/pointing.log. It only reads headers, so
# this takes a moment even for a large night; pointing.dat is replaced only
# when its records change.
def write_pointing():
    import subprocess

    os.makedirs(OUT_ABS + "/logs", exist_ok=True)
    header, records, missing = [], [], []
    with open(OUT_ABS + "/logs/pointing.log", "w") as messages:
        for frame in FRAMES:
            if not os.path.isfile(os.path.join(OUT_ABS, "cal", frame)):
                missing.append(frame)
                messages.write(f"== cal/{frame}\nnot calibrated\n")
                continue
            messages.write(f"== cal/{frame}\n")
            messages.flush()
            mapper = subprocess.run(["mapper", MAPPER_LOG, "cal/" + frame], cwd=OUT_ABS,
                                    stdout=subprocess.PIPE, stderr=messages, text=True)
            if mapper.returncode not in (0, 2, 3, 4):
                messages.write(f"mapper failed with status {mapper.returncode}\n")
            lines = mapper.stdout.splitlines(keepends=True)
            header = header or lines[:2]
            records.extend(lines[2:])
            if len(lines) <= 2:
                missing.append(frame)
        for frame in missing:
            messages.write(f"no record for cal/{frame}\n")
    if not header:
        return
    text = "".join(header + records)
    path = OUT_ABS + "/pointing.dat"
    old = None
    if os.path.isfile(path):
        with open(path) as f:
            old = f.read()
    if text != old:
        with open(path + ".part", "w") as f:
            f.write(text)
        os.replace(path + ".part", path)
    if missing:
        print(f"{OUT}/pointing.dat: no record for {len(missing)} of {len(FRAMES)} frames, "
              f"see {OUT}/logs/pointing.log", file=sys.stderr)


# The night's page, last, over whatever the run left: nightreport measures
# every calibrated frame and brings the pictures, pointing.dat and any
# framewatch dumps or light curves of the output directory onto it. Its
# messages go to logs/report.log; the bad frames and the page's path are
# printed. Status 3 (some frames unreadable) still wrote the page.
def write_report():
    import shutil
    import subprocess

    if REPORT != "yes" or not os.path.isdir(OUT_ABS + "/cal"):
        return
    if shutil.which("nightreport") is None:
        print("night.smk: nightreport is not on PATH: no report", file=sys.stderr)
        return
    os.makedirs(OUT_ABS + "/logs", exist_ok=True)
    with open(OUT_ABS + "/logs/report.log", "w") as log:
        run = subprocess.run(["nightreport", *shlex.split(REPORT_OPTIONS), OUT_ABS],
                             stdout=subprocess.PIPE, stderr=log, text=True)
    if run.returncode in (0, 3):
        bad = run.stdout.splitlines()[:-1]
        print(f"{OUT}/report/index.html: {len(bad)} frames marked bad", file=sys.stderr)
    else:
        print(f"{OUT}/report: nightreport failed with status {run.returncode}, "
              f"see {OUT}/logs/report.log", file=sys.stderr)


onsuccess:
    write_pointing()
    write_report()


onerror:
    write_pointing()
    write_report()

"""Prints the table of bench/run-all from the outputs it collected in one folder: NAME.json (Google
Benchmark's JSON) for each bench executable, NAME.txt for the whole-process throughput runs.

usage: bench_table.py OUT_DIR PROCESSORS
"""

import glob
import json
import os
import re
import sys

# benchmark (name with its arguments) -> the anchors it is measured against. A name without
# arguments stands for every argument set of that benchmark whose anchor has the same arguments.
ANCHORS = {
    "BM_WriteBatchedMesh/1": ["BM_BareZstdWrite"],
    "BM_WriteBatchedMesh/2": ["BM_BareMeshoptWrite"],
    "BM_ReadBatchedMesh/0": ["BM_BareRawRead"],
    "BM_ReadBatchedMesh/1": ["BM_BareZstdRead"],
    "BM_ReadBatchedMesh/2": ["BM_BareMeshoptRead"],
    "BM_ClientProtocol_Encode": ["BM_Msgpack_Pack"],
    "BM_ClientProtocol_Decode": ["BM_Msgpack_Unpack"],
    "BM_ClientWorker_IgnoredAvatarUpdates": ["BM_PlainTLSSocket_FrameReadLoop"],
    "BM_Database_Save100k": ["BM_SQLite_Save100k"],
    "BM_Database_Reload100k": ["BM_SQLite_Reload100k"],
    "BM_Database_Update10kInPlace": ["BM_SQLite_Update10k"],
    "BM_recoverSignerAddress": ["BM_libsecp256k1ParseAndRecover"],
    "BM_loadGltfFile": ["BM_assimpImport"],
    "BM_JPEGDecode_Ours": ["BM_JPEGDecode_RawLoop", "BM_JPEGDecode_TurboJPEG/0"],
    "BM_JPEGWrite_Ours": ["BM_JPEGWrite_TurboJPEG/0"],
    "BM_PNGDecode_Ours": ["BM_PNGDecode_RawLibpng", "BM_PNGDecode_StbImage"],
    "BM_GIFDecode_Ours": ["BM_GIFDecode_DGifSlurp"],
    "BM_EXRDecode_Ours": ["BM_EXRDecode_DirectFrameBuffer"],
    "BM_ResizeMidQuality/1024/0": ["BM_StbResizeTriangle/1024", "BM_VipsReduceLinear/1024/1"],
    "BM_ResizeMidQuality/64/0": ["BM_StbResizeTriangle/64", "BM_VipsReduceLinear/64/1"],
    "BM_ResizeMidQuality/1024/7": ["BM_VipsReduceLinear/1024/8"],
    "BM_ResizeMidQuality/64/7": ["BM_VipsReduceLinear/64/8"],
    "BM_GaussianBlur/0": ["BM_VipsGaussBlur/1"],
    "BM_GaussianBlur/7": ["BM_VipsGaussBlur/8"],
    "BM_JSONParser": ["BM_RapidJSONDOM"],
    "BM_MakeLODMesh": ["BM_BareMeshopt"],
    "BM_MakeLODTexture/0": ["BM_TurboDecodeEncode"],
    "BM_UDPRelayTo10": ["BM_BareReceiveAndTenSends"],
    "BM_Obj": ["BM_AssimpObj"],
    "BM_StlBinary": ["BM_AssimpStlBinary"],
    "BM_StlAscii": ["BM_AssimpStlAscii"],
    "BM_AppendDoubleTrimmed": ["BM_FixedThenTrimmed"],
    "BM_QueryObjectsCellLookupSelectionOnly": ["BM_QueryObjectsDirectRule"],
    "BM_RayMeshBuild": ["BM_EmbreeCommitScene"],
    "BM_TraceRayGrid": ["BM_EmbreeIntersect1Grid"],
    "BM_TraceRayInside": ["BM_EmbreeIntersect1Inside"],
    "BM_EventHandlerCalls_Engine": ["BM_EventHandlerCalls_StockLuaJIT"],
    "BM_MemoryPerScript_Engine": ["BM_MemoryPerScript_StockLuaJIT"],
    "BM_ObjectFieldRead_Pos_Engine": ["BM_PlainTableRead_StockLuaJIT", "BM_PlainTableRead_StockLuaJITInterpreter"],
    "BM_ObjectFieldWrite_Content_Engine": ["BM_PlainTableWrite_StockLuaJIT",
                                           "BM_PlainTableWrite_StockLuaJITInterpreter"],
    "BM_SerialiseTable_Engine": ["BM_SerialiseTable_StockLuaJITStringBuffer"],
    "BM_DeserialiseTable_Engine": ["BM_DeserialiseTable_StockLuaJITStringBuffer"],
    "BM_Simplify": ["BM_BareMeshopt"],
    "BM_SumTaskManager": ["BM_SumSingleThreaded"],
    "BM_KTX2ZstdRead": ["BM_ZstdDecompressLevels"],
    "BM_KTX1Read": ["BM_Memcpy"],
    "BM_BasisDecode": ["BM_BasisToolAlone"],
    "BM_TLSSocketThroughput1MB": ["BM_RawSSLThroughput1MB"],
    "BM_LoadOneMillionObjects": ["BM_CatFileToDevNull"],
}

# Goals a benchmark is held to rather than a reference run beside it.
GOALS = {
    "BM_AvatarLoad/500/30": "99th-percentile pass under 20 ms",
    "BM_MainLoopPass": "under 10 ms",
    "BM_UpdateParcelSales_PutsUpThree": "against the main loop's 10 ms pass",
    "BM_UpdateParcelSales_ThreeRunning": "against the main loop's 10 ms pass",
}

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def fmt_number(v):
    return "%.3g" % v if isinstance(v, float) else str(v)


def split_name(name):
    base, _, args = name.partition("/")
    return base, args


def anchors_of(name, names):
    if name in ANCHORS:
        return ANCHORS[name]
    base, args = split_name(name)
    found = []
    for anchor in ANCHORS.get(base, []):
        with_args = anchor + "/" + args if args else anchor
        found.append(with_args if with_args in names else anchor)
    return found


def goal_of(name):
    return GOALS.get(name) or GOALS.get(split_name(name)[0], "")


def google_rows(out_dir):
    rows = []
    for path in sorted(glob.glob(os.path.join(out_dir, "*.json"))):
        exe = os.path.basename(path)[:-5]
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            rows.append((exe, "(no results: %s)" % e, "", "", "", "", ""))
            continue
        results = {}
        order = []
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            name = b.get("run_name", b["name"])
            results[name] = b
            order.append(name)
        skipped = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
                   "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index", "error_occurred",
                   "error_message", "aggregate_name", "label"}
        # A reference run shows only beside what it anchors.
        used_as_anchor = {a for name in order for a in anchors_of(name, results)}
        for name in order:
            if name in used_as_anchor:
                continue
            b = results[name]
            if b.get("error_occurred"):
                rows.append((exe, name, "error: " + b.get("error_message", ""), "", "", "", ""))
                continue
            ns = b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]
            counters = ", ".join("%s=%s" % (k, fmt_number(v)) for k, v in b.items()
                                 if k not in skipped and isinstance(v, (int, float)))
            anchors = [a for a in anchors_of(name, results) if a in results]
            if not anchors:
                rows.append((exe, name, fmt_time(ns), "", "", "", goal_of(name) or counters))
            for a in anchors:
                ans = results[a]["real_time"] * UNIT_NS[results[a].get("time_unit", "ns")]
                rows.append((exe, name, fmt_time(ns), a, fmt_time(ans), "%.2f" % (ns / ans), counters))
    return rows


def throughput_rows(out_dir):
    rows = []
    for run in ("web_library", "web_site", "web_page", "public_pages", "admin_pages"):
        path = os.path.join(out_dir, run + ".txt")
        if not os.path.exists(path):
            continue
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
        found = False
        for line in lines:
            m = re.match(r"^(plain|TLS)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$", line)
            if m:
                rows.append((run, m.group(1) + " req/s", m.group(2), "nginx", m.group(3), m.group(4), ""))
                found = True
            m = re.match(r"^(/\S*)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$", line)
            if m:
                rows.append((run, m.group(1) + " req/s", m.group(3), "same-size file", m.group(4), m.group(5),
                             m.group(2) + " B"))
                found = True
            m = re.match(r"^(/\S*)\s+(\d+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$", line)
            if m:
                rows.append((run, m.group(1) + " req/s", m.group(4), "same-size file", m.group(5), m.group(6),
                             m.group(2) + " records, " + m.group(3) + " B"))
                found = True
        if not found:
            rows.append((run, "(no figures: see %s)" % path, "", "", "", "", ""))
    return rows


def main():
    out_dir, processors = sys.argv[1], sys.argv[2]
    header = ("bench", "benchmark", "ours", "anchor", "anchor's", "ratio", "counters / goal")
    rows = google_rows(out_dir) + throughput_rows(out_dir)
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(6)]
    print("%s processors; ratio: time over the anchor's (rates: ours over the anchor's)" % processors)
    for r in [header] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r[:6], widths)) + "  " + r[6])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# Lays out a complete models folder for the program from the set-up's generated models: everything in it
# has random weights, so the program wakes, listens and answers, and what it says is nonsense.
#   gemma/             tiny-gemma4.gguf and the Gemma 4 tokenizer.json written from its vocabulary GGUF
#   asr/, smart-turn.onnx, pocket/models, pocket/voices   the ear, the turn model and the synthesiser
#   a1.dat, a2.dat, spec.json   a small sound-event network, its class map and a token spec, which a real
#                               model set supplies beside the program's resources
# Usage: small_models.py SETUP_MODELS_DIR OUT_DIR. Written to OUT_DIR.tmp and renamed when complete.
import json
import os
import shutil
import struct
import sys
import wave

import numpy as np

M, OUT = sys.argv[1], sys.argv[2]
TMP = OUT + ".tmp"


def link(target, at):
    os.makedirs(os.path.dirname(at), exist_ok=True)
    if not os.path.isfile(target):
        sys.exit(f"small_models.py: missing set-up model {target}")
    # Relative, so the folder keeps working when the cache moves.
    os.symlink(os.path.relpath(target, os.path.dirname(os.path.join(OUT, os.path.relpath(at, TMP)))), at)


def write(at, data):
    os.makedirs(os.path.dirname(at), exist_ok=True)
    with open(at, "wb") as f:
        f.write(data)


# ---- the vocabulary GGUF's tokenizer keys, by a plain walk (GGUFReader is slow on 262,144 tokens) ----
def tokenizer_keys(path):
    data = open(path, "rb").read()
    assert data[:4] == b"GGUF", path
    scalar = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
    at = 24
    keys = {}

    def string():
        nonlocal at
        n = struct.unpack_from("<Q", data, at)[0]
        at += 8 + n
        return data[at - n:at]

    def value(kind):
        nonlocal at
        if kind == 8:
            return string()
        v = struct.unpack_from(scalar[kind], data, at)[0]
        at += struct.calcsize(scalar[kind])
        return v

    for _ in range(struct.unpack_from("<Q", data, 16)[0]):
        name = string().decode()
        kind = struct.unpack_from("<I", data, at)[0]
        at += 4
        if kind == 9:
            sub, n = struct.unpack_from("<IQ", data, at)
            at += 12
            val = [value(sub) for _ in range(n)]
        else:
            val = value(kind)
        keys[name] = val
    return keys


def gemma_tokenizer(keys):
    tokens = [t.decode("utf-8", "surrogateescape") for t in keys["tokenizer.ggml.tokens"]]
    types = keys["tokenizer.ggml.token_type"]
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
              "special": True} for i, t in enumerate(tokens) if types[i] in (3, 4)]  # control and user-defined
    merges = [m.decode("utf-8", "surrogateescape").split(" ", 1) for m in keys["tokenizer.ggml.merges"]]
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
            "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
            "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious",
                              "invert": False},
            "post_processor": None,
            "decoder": {"type": "Sequence", "decoders": [
                {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
                {"type": "ByteFallback"}, {"type": "Fuse"}]},
            "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                      "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                      "vocab": {t: i for i, t in enumerate(tokens)}, "merges": merges}}, tokens


# A reply of letters, digits, word marks and stops that opens with a capital and ends on <eos>.
def token_spec(tokens):
    ids = {t: i for i, t in enumerate(tokens)}
    eos = ids["<eos>"]
    capitals = [ids[c] for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ" if c in ids]
    others = [ids[c] for c in "abcdefghijklmnopqrstuvwxyz0123456789.,\u2581" if c in ids]
    return {"rows": [eos] + capitals + others, "bans": [], "tones": capitals, "eos": [eos]}


# ---- a TFLite file, written front to back (every offset points forward) ----
class Table:
    def __init__(self, fields):
        self.fields = fields  # (slot, format or "off", value)


class Vector:
    def __init__(self, fmt, items, align=1):
        self.fmt, self.items, self.align = fmt, items, align


class FlatWriter:
    def __init__(self, ident):
        self.b = bytearray(struct.pack("<I", 0) + ident)

    def pad(self, align, ahead=0):
        while (len(self.b) + ahead) % align:
            self.b.append(0)

    def patch(self, at, target):
        struct.pack_into("<I", self.b, at, target - at)

    def write(self, obj):
        return self.table(obj) if isinstance(obj, Table) else self.vector(obj)

    def table(self, t):
        layout, size, widest = [], 4, 4
        for slot, fmt, value in t.fields:
            width = 4 if fmt == "off" else struct.calcsize("<" + fmt)
            size = (size + width - 1) // width * width
            layout.append((slot, fmt, value, size))
            size += width
            widest = max(widest, width)
        slots = max([f[0] for f in t.fields], default=-1) + 1
        entries = [0] * slots
        for slot, _, _, at in layout:
            entries[slot] = at
        self.pad(2)
        vtable = len(self.b)
        self.b += struct.pack(f"<HH{slots}H", 4 + 2 * slots, size, *entries)
        self.pad(widest)
        start = len(self.b)
        self.b += bytes(size)
        struct.pack_into("<i", self.b, start, start - vtable)
        for _, fmt, value, at in layout:
            if fmt != "off":
                struct.pack_into("<" + fmt, self.b, start + at, value)
        for _, fmt, value, at in layout:
            if fmt == "off":
                self.patch(start + at, self.write(value))
        return start

    def vector(self, v):
        if v.fmt == "off":
            self.pad(4)
            start = len(self.b)
            self.b += struct.pack("<I", len(v.items)) + bytes(4 * len(v.items))
            for i, item in enumerate(v.items):
                self.patch(start + 4 + 4 * i, self.write(item))
            return start
        data = v.items if isinstance(v.items, (bytes, bytearray)) else struct.pack(f"<{len(v.items)}{v.fmt}", *v.items)
        self.pad(max(4, v.align, struct.calcsize("<" + v.fmt)), 4)
        start = len(self.b)
        self.b += struct.pack("<I", len(v.items)) + data
        return start

    def finish(self, root):
        self.patch(0, self.write(root))
        return bytes(self.b)


class SoundModel:
    F32, I32, C64, I8 = 0, 2, 8, 9

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.opcodes, self.buffers, self.tensors, self.operators = [], [b""], [], []

    def tensor(self, shape, kind, quant=None, buffer=0):
        self.tensors.append((shape, kind, buffer, quant))
        return len(self.tensors) - 1

    def constant(self, shape, kind, values, quant=None):
        dtype = {self.F32: "<f4", self.I32: "<i4", self.I8: "i1"}[kind]
        self.buffers.append(np.asarray(values, dtype=dtype).tobytes())
        return self.tensor(shape, kind, quant, len(self.buffers) - 1)

    def op(self, code, inputs, output, options=None):
        entry = (127, code) if code > 127 else (code, None)  # wide codes keep a placeholder in the old field
        if entry not in self.opcodes:
            self.opcodes.append(entry)
        self.operators.append((self.opcodes.index(entry), inputs, [output], options))

    def weights(self, n):
        return self.rng.integers(-127, 128, n).astype(np.int8)

    def serialize(self):
        opt_fmt = {1: "b", 4: "i", 8: "q"}
        codes = [Table([(0, "b", d)] + ([(3, "i", b)] if b is not None else [])) for d, b in self.opcodes]
        buffers = [Table([(0, "off", Vector("B", data, 16))] if data else []) for data in self.buffers]
        tensors = []
        for shape, kind, buffer, quant in self.tensors:
            fields = [(0, "off", Vector("i", shape)), (1, "b", kind), (2, "I", buffer)]
            if quant is not None:
                scale, zero, dim = quant
                q = [(2, "off", Vector("f", scale)), (3, "off", Vector("q", zero))]
                if dim is not None:
                    q.append((6, "i", dim))
                fields.append((4, "off", Table(q)))
            tensors.append(Table(fields))
        ops = []
        for index, inputs, outputs, options in self.operators:
            fields = [(0, "I", index), (1, "off", Vector("i", inputs)), (2, "off", Vector("i", outputs))]
            if options is not None:
                fields.append((4, "off", Table([(f, opt_fmt[n], v) for f, n, v in options])))
            ops.append(Table(fields))
        graph = Table([(0, "off", Vector("off", tensors)), (1, "off", Vector("i", self.inputs)),
                       (2, "off", Vector("i", self.outputs)), (3, "off", Vector("off", ops))])
        model = Table([(0, "I", 3), (1, "off", Vector("off", codes)), (2, "off", Vector("off", [graph])),
                       (4, "off", Vector("off", buffers))])
        return FlatWriter(b"TFL3").finish(model)


def per_tensor(scale, zero):
    return ([scale], [zero], None)


# The published sound-event network's shape with narrow layers: the framing front end, a 3 x 3 stem,
# 13 depthwise/pointwise pairs, mean, a 521-class classifier, logistic and dequantize, int8 throughout.
def sound_model(seed=7):
    widths = [16, 16, 32, 32, 32, 32, 32, 16, 32, 32, 16, 32, 32, 32]
    g = SoundModel(seed)
    F32, I32, C64, I8 = g.F32, g.I32, g.C64, g.I8
    wave_in = g.tensor([15600], F32)
    g.inputs = [wave_in]
    x = g.tensor([15600], F32)
    g.op(45, [wave_in, g.constant([1], I32, [0]), g.constant([1], I32, [15600]), g.constant([1], I32, [1])], x)

    def step(code, extra, shape, kind, options=None, quant=None):
        nonlocal x
        out = g.tensor(shape, kind, quant)
        g.op(code, [x] + extra, out, options)
        x = out

    step(22, [], [195, 80], F32)
    rows = [2 * r + j for r in range(96) for j in range(5)]
    step(36, [g.constant([96, 5], I32, rows)], [96, 5, 80], F32, [(0, 4, 0)])
    step(22, [], [96, 400], F32)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400.0)
    step(18, [g.constant([400], F32, window)], [96, 400], F32, [(0, 1, 0)])
    step(34, [g.constant([2, 2], I32, [0, 0, 0, 112])], [96, 512], F32)
    step(22, [], [96, 1, 512], F32)
    step(131, [g.constant([2], I32, [1, 512])], [96, 1, 257], C64)
    step(22, [], [96, 257], C64)
    step(135, [], [96, 257], F32)
    mel = np.zeros((64, 257), np.float32)
    for b in range(64):  # overlapping triangles over the lower bins, as a mel filter bank has
        for j in range(5):
            mel[b, 2 + 3 * b + j] = 0.02 * (j + 1 if j < 3 else 5 - j)
    step(9, [g.constant([64, 257], F32, mel), g.constant([64], F32, np.full(64, 0.001))], [96, 64], F32, [(0, 1, 0)])
    step(73, [], [96, 64], F32)
    step(22, [], [96, 64], F32)
    feature_scale, feature_zp = 0.05, 40
    step(114, [], [96, 64], I8, None, per_tensor(feature_scale, feature_zp))
    step(22, [], [1, 96, 64, 1], I8, None, per_tensor(feature_scale, feature_zp))
    out = g.tensor([1, 96, 64, 1], I8, per_tensor(feature_scale, feature_zp))
    g.op(49, [g.constant([], I32, [0]), x], out, [(0, 4, 1)])
    x = out

    strides = [2, 1, 2, 1, 2, 1, 2, 1, 1, 1, 1, 1, 2, 1]
    h, w, c = 96, 64, 1
    in_scale = feature_scale
    for layer in range(27):
        depthwise = layer % 2 == 1
        stride = strides[0] if layer == 0 else (strides[(layer + 1) // 2] if depthwise else 1)
        oc = c if depthwise else widths[layer // 2]
        oh, ow = (h + stride - 1) // stride, (w + stride - 1) // stride
        kernel = 3 if layer == 0 or depthwise else 1
        fan_in = kernel * kernel * (1 if depthwise else c)
        out_scale = 0.02 + 0.0007 * layer
        # Weight scales aim the output spread at a good part of the int8 range.
        scales = (g.rng.uniform(0.7, 1.3, oc) * 0.016 / np.sqrt(fan_in) * out_scale / in_scale).tolist()
        bias = g.rng.integers(-1500, 3001, oc)
        weights = g.weights(fan_in * (c if depthwise else oc))
        fshape = [1, 3, 3, c] if depthwise else [oc, kernel, kernel, c]
        filt = g.constant(fshape, I8, weights, (scales, [0] * oc, 3 if depthwise else 0))
        options = ([(0, 1, 0), (1, 4, stride), (2, 4, stride), (3, 4, 1), (4, 1, 3), (5, 4, 1), (6, 4, 1)] if depthwise
                   else [(0, 1, 0), (1, 4, stride), (2, 4, stride), (3, 1, 3), (4, 4, 1), (5, 4, 1)])
        step(4 if depthwise else 3, [filt, g.constant([oc], I32, bias)], [1, oh, ow, oc], I8, options,
             per_tensor(out_scale, -128))
        h, w, c, in_scale = oh, ow, oc, out_scale

    mean_scale = in_scale * 0.93  # away from a rounding tie
    step(40, [g.constant([2], I32, [1, 2])], [1, 1, 1, c], I8, [(0, 1, 1)], per_tensor(mean_scale, -128))
    logit_scale = 0.0937
    cw_scale = 60.0 / (3650.0 * np.sqrt(c)) * logit_scale / mean_scale
    cw = g.constant([521, c], I8, g.weights(521 * c), per_tensor(cw_scale, 0))
    step(9, [cw, g.constant([521], I32, g.rng.integers(-20000, 20001, 521))], [1, 521], I8, [(0, 1, 0)],
         per_tensor(logit_scale, -10))
    step(14, [], [1, 521], I8, None, per_tensor(1.0 / 256.0, -128))
    step(6, [], [1, 521], F32)
    g.outputs = [x]
    return g.serialize()


def npy(shape, values):
    header = "{'descr': '<f4', 'fortran_order': False, 'shape': %s, }" % (shape,)
    while (10 + len(header) + 1) % 64:
        header += " "
    header += "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + np.asarray(values, "<f4").tobytes()


def main():
    shutil.rmtree(TMP, ignore_errors=True)
    os.makedirs(TMP)
    tokenizer, tokens = gemma_tokenizer(tokenizer_keys(os.path.join(M, "ggml-vocab-gemma-4.gguf")))
    link(os.path.join(M, "tiny-gemma4.gguf"), os.path.join(TMP, "gemma", "tiny-gemma4.gguf"))
    write(os.path.join(TMP, "gemma", "tokenizer.json"), json.dumps(tokenizer, ensure_ascii=False).encode())
    write(os.path.join(TMP, "spec.json"), json.dumps(token_spec(tokens)).encode())
    write(os.path.join(TMP, "a1.dat"), sound_model())
    write(os.path.join(TMP, "a2.dat"),
          ("index,mid,display_name\n" + "".join(f"{i},/m/{i},Class {i}\n" for i in range(521))).encode())

    for name in ("vocab.json", "merges.txt", "tokenizer_config.json", "encoder.gguf", "decoder.gguf"):
        link(os.path.join(M, "ear", name), os.path.join(TMP, "asr", name))
    link(os.path.join(M, "smart-turn", "random.onnx"), os.path.join(TMP, "smart-turn.onnx"))

    speech = os.path.join(M, "speech-onnx-r5")
    pocket = os.path.join(TMP, "pocket", "models")
    link(os.path.join(M, "spm-tiny.model"), os.path.join(pocket, "tokenizer.model"))
    for model, name in (("encoder_rank3", "mimi_encoder"), ("tts_text_conditioner", "text_conditioner"),
                        ("tts_main_eos5", "flow_lm_main_int8_soura"), ("tts_flow", "flow_lm_flow_int8"),
                        ("tts_decoder", "mimi_decoder_int8")):
        link(os.path.join(speech, model + ".onnx"), os.path.join(pocket, name + ".onnx"))
    write(os.path.join(pocket, "soura_vectors.npy"), npy((6, 1024), np.zeros(6144)))
    voices = os.path.join(TMP, "pocket", "voices")
    os.makedirs(voices)
    with wave.open(os.path.join(voices, "pimlet-manifest-sentence-natural.wav"), "wb") as voice:
        voice.setnchannels(1)
        voice.setsampwidth(2)
        voice.setframerate(24000)
        voice.writeframes(np.full(400, 3277, "<i2").tobytes())  # a prompt the encoder turns into frames

    shutil.rmtree(OUT, ignore_errors=True)
    os.rename(TMP, OUT)


main()

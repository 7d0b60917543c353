#!/usr/bin/python3
# Writes tiny random-weight Gemma 4 test models on the real 262,144-token Gemma 4 vocabulary:
#   tiny-gemma4.gguf            a 2-layer "gemma4" target (one sliding-window layer, one full layer)
#   tiny-gemma4-assistant.gguf  a matching 2-layer "gemma4-assistant" drafter that reads the target's cache
# Usage: tiny_gguf.py GGUF_PY_DIR VOCAB_GGUF OUT_DIR
# The output is byte-identical on re-runs (fixed seed), and small: the vocabulary dominates.
import os
import sys

import numpy as np

sys.path.insert(0, sys.argv[1])
import gguf  # noqa: E402

VOCAB, OUT = sys.argv[2], sys.argv[3]

E = 32        # target hidden width
H, HKV = 2, 1  # query and key/value heads
D = 32        # head size (a multiple of 32 keeps the q8_0 cache usable)
FF = 64
L = 2         # the architecture needs at least two layers that own their KV
SWA = 128     # sliding window
E_DRAFT = 16  # drafter hidden width; it must differ from the target's
CTX = 262144


def read_tokenizer_keys(path):
    # A plain walk over the GGUF key/value section: far quicker than GGUFReader on a 262,144-token vocabulary.
    import struct
    V = gguf.GGUFValueType
    scalar = {V.UINT8: "<B", V.INT8: "<b", V.UINT16: "<H", V.INT16: "<h", V.UINT32: "<I", V.INT32: "<i",
              V.FLOAT32: "<f", V.BOOL: "<?", V.UINT64: "<Q", V.INT64: "<q", V.FLOAT64: "<d"}
    data = open(path, "rb").read()
    assert data[:4] == b"GGUF", path
    n_kv = struct.unpack_from("<Q", data, 16)[0]
    at = 24

    def string():
        nonlocal at
        n = struct.unpack_from("<Q", data, at)[0]
        at += 8 + n
        return data[at - n:at]

    def value(vtype):
        nonlocal at
        if vtype == V.STRING:
            return string()
        fmt = scalar[vtype]
        v = struct.unpack_from(fmt, data, at)[0]
        at += struct.calcsize(fmt)
        return v

    keys = []
    for _ in range(n_kv):
        name = string().decode()
        vtype = V(struct.unpack_from("<I", data, at)[0])
        at += 4
        sub = None
        if vtype == V.ARRAY:
            sub = V(struct.unpack_from("<I", data, at)[0])
            n = struct.unpack_from("<Q", data, at + 4)[0]
            at += 12
            val = [value(sub) for _ in range(n)]
        else:
            val = value(vtype)
        if name.startswith("tokenizer."):
            keys.append((name, val, vtype, sub))
    return keys


TOKENIZER = read_tokenizer_keys(VOCAB)


def copy_vocab(w):
    n_vocab = 0
    for name, val, vtype, sub in TOKENIZER:
        w.add_key_value(name, val, vtype, sub_type=sub)
        if name == "tokenizer.ggml.tokens":
            n_vocab = len(val)
    return n_vocab


def attention_keys(w, arch):
    w.add_context_length(CTX)
    w.add_block_count(L)
    w.add_feed_forward_length(FF)
    w.add_head_count(H)
    w.add_head_count_kv(HKV)
    w.add_key_length(D)
    w.add_value_length(D)
    w.add_uint32(f"{arch}.attention.key_length_swa", D)
    w.add_uint32(f"{arch}.attention.value_length_swa", D)
    w.add_rope_dimension_count(D)
    w.add_uint32(f"{arch}.rope.dimension_count_swa", D)
    w.add_rope_freq_base(1000000.0)
    w.add_float32(f"{arch}.rope.freq_base_swa", 10000.0)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_sliding_window(SWA)
    w.add_array(f"{arch}.attention.sliding_window_pattern", [i % 2 == 0 for i in range(L)])
    w.add_uint32(f"{arch}.attention.shared_kv_layers", 0)


class Weights:
    def __init__(self, w, seed):
        self.w, self.rng = w, np.random.default_rng(seed)

    def mat(self, name, rows, cols, scale=0.5, dtype=np.float16):
        # numpy shape (rows, cols) is the ggml tensor {cols, rows}
        self.w.add_tensor(name, (self.rng.standard_normal((rows, cols)) * scale / np.sqrt(cols)).astype(dtype))

    def ones(self, name, n):
        self.w.add_tensor(name, np.ones(n, np.float32))


def target(path):
    w = gguf.GGUFWriter(path, "gemma4")
    n_vocab = copy_vocab(w)
    w.add_name("tiny-random-gemma4")
    w.add_embedding_length(E)
    attention_keys(w, "gemma4")
    w.add_uint32("gemma4.embedding_length_per_layer_input", 0)
    w.add_float32("gemma4.final_logit_softcapping", 30.0)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    t = Weights(w, 20240611)
    # a wide embedding scale spreads the logits, so different prompts give clearly different rows
    t.mat("token_embd.weight", n_vocab, E, scale=4.0)
    t.ones("output_norm.weight", E)
    w.add_tensor("rope_freqs.weight", np.ones(D // 2, np.float32))
    for i in range(L):
        b = f"blk.{i}."
        for n in ("attn_norm", "post_attention_norm", "ffn_norm", "post_ffw_norm"):
            t.ones(b + n + ".weight", E)
        t.ones(b + "attn_q_norm.weight", D)
        t.ones(b + "attn_k_norm.weight", D)
        t.mat(b + "attn_q.weight", H * D, E, scale=4.0)
        t.mat(b + "attn_k.weight", HKV * D, E, scale=4.0)
        t.mat(b + "attn_v.weight", HKV * D, E)
        t.mat(b + "attn_output.weight", E, H * D)
        t.mat(b + "ffn_gate.weight", FF, E)
        t.mat(b + "ffn_up.weight", FF, E)
        t.mat(b + "ffn_down.weight", E, FF)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def assistant(path):
    w = gguf.GGUFWriter(path, "gemma4-assistant")
    n_vocab = copy_vocab(w)
    w.add_name("tiny-random-gemma4-assistant")
    w.add_embedding_length(E_DRAFT)
    w.add_uint32("gemma4-assistant.embedding_length_out", E)
    w.add_uint32("gemma4-assistant.nextn_predict_layers", L)
    attention_keys(w, "gemma4-assistant")
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    t = Weights(w, 20240612)
    t.mat("token_embd.weight", n_vocab, E_DRAFT, scale=4.0)
    t.ones("output_norm.weight", E_DRAFT)
    t.mat("nextn.post_projection.weight", E, E_DRAFT)
    w.add_tensor("rope_freqs.weight", np.ones(D // 2, np.float32))
    for i in range(L):
        b = f"blk.{i}."
        if i == 0:
            t.mat("nextn.pre_projection.weight", E_DRAFT, 2 * E)
        for n in ("attn_norm", "post_attention_norm", "ffn_norm", "post_ffw_norm"):
            t.ones(b + n + ".weight", E_DRAFT)
        t.ones(b + "attn_q_norm.weight", D)
        w.add_tensor(b + "layer_output_scale.weight", np.ones(1, np.float32))
        t.mat(b + "attn_q.weight", H * D, E_DRAFT, scale=4.0)
        t.mat(b + "attn_output.weight", E_DRAFT, H * D)
        t.mat(b + "ffn_gate.weight", FF, E_DRAFT)
        t.mat(b + "ffn_up.weight", FF, E_DRAFT)
        t.mat(b + "ffn_down.weight", E_DRAFT, FF)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


for name, make in (("tiny-gemma4.gguf", target), ("tiny-gemma4-assistant.gguf", assistant)):
    final = os.path.join(OUT, name)
    tmp = final + ".tmp"
    make(tmp)
    os.replace(tmp, final)

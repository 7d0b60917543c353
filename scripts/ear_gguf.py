#!/usr/bin/python3
# Writes the ear's random-weight test models and tokenizer files on the real 151,936-token Qwen2
# vocabulary, into OUT_DIR:
#   decoder.gguf           a one-layer "qwen3" of the recogniser's decoder width (1024, key length 128)
#   decoder-wide.gguf      a one-layer "qwen3" of width 2048 on 256 byte tokens: a decoder the ear refuses
#   encoder.gguf           the audio tower at its real sizes (18 blocks of width 896; large matrices q8_0)
#   vocab.json, merges.txt the byte-level BPE tables of that vocabulary
#   tokenizer_config.json  its special tokens and "<asr_text>" at 151,704
# Usage: ear_gguf.py GGUF_PY_DIR VOCAB_GGUF OUT_DIR
# The output is byte-identical on re-runs (fixed seed).
import json
import os
import sys

import numpy as np

sys.path.insert(0, sys.argv[1])
import gguf  # noqa: E402

VOCAB, OUT = sys.argv[2], sys.argv[3]
os.makedirs(OUT, exist_ok=True)
V = gguf.GGUFValueType

reader = gguf.GGUFReader(VOCAB)


def field_strings(name):
    f = reader.fields[name]
    return [bytes(f.parts[i]).decode("utf-8", "surrogateescape") for i in f.data]


def field_ints(name):
    f = reader.fields[name]
    return [int(f.parts[i][0]) for i in f.data]


tokens = field_strings("tokenizer.ggml.tokens")
types = field_ints("tokenizer.ggml.token_type")
merges = field_strings("tokenizer.ggml.merges")
assert len(tokens) == 151936, len(tokens)


def write_tokenizer_files():
    vocab = {t: i for i, t in enumerate(tokens) if types[i] == 1}
    added = {str(i): {"content": t, "special": True} for i, t in enumerate(tokens) if types[i] in (3, 4)}
    added["151704"] = {"content": "<asr_text>", "special": False}
    with open(os.path.join(OUT, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(OUT, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for m in merges:
            f.write(m + "\n")
    with open(os.path.join(OUT, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump({"added_tokens_decoder": added, "model_max_length": 65536}, f, ensure_ascii=False)


def write_decoder(path, width, with_vocab):
    heads, kv_heads, head_dim, ff = 16, 8, 128, 3072 if with_vocab else 256
    rng = np.random.default_rng(1024 if with_vocab else 2048)
    w = gguf.GGUFWriter(path + ".tmp", "qwen3")
    w.add_name("tiny-random-qwen3-asr-decoder")
    w.add_context_length(4096)
    w.add_embedding_length(width)
    w.add_block_count(1)
    w.add_feed_forward_length(ff)
    w.add_head_count(heads)
    w.add_head_count_kv(kv_heads)
    w.add_key_length(head_dim)
    w.add_value_length(head_dim)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_rope_freq_base(1000000.0)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_Q8_0)
    if with_vocab:
        for name, f in reader.fields.items():
            if not name.startswith("tokenizer.") or name == "tokenizer.chat_template":
                continue
            t = f.types[0]
            if t == V.ARRAY:
                vals = field_strings(name) if f.types[-1] == V.STRING else field_ints(name)
                w.add_array(name, vals)
            elif t == V.STRING:
                w.add_string(name, bytes(f.parts[f.data[0]]).decode())
            else:
                w.add_uint32(name, int(f.parts[f.data[0]][0]))
        rows = len(tokens)
    else:
        # A byte-level vocabulary of its own 256 byte tokens: small, and loadable.
        byte_tokens = [tokens[i] for i in range(len(tokens)) if len(tokens[i]) == 1][:256]
        w.add_string("tokenizer.ggml.model", "gpt2")
        w.add_string("tokenizer.ggml.pre", "qwen2")
        w.add_array("tokenizer.ggml.tokens", byte_tokens)
        w.add_array("tokenizer.ggml.token_type", [1] * len(byte_tokens))
        w.add_array("tokenizer.ggml.merges", [byte_tokens[0] + " " + byte_tokens[1]])
        w.add_uint32("tokenizer.ggml.eos_token_id", 0)
        w.add_uint32("tokenizer.ggml.bos_token_id", 0)
        rows = len(byte_tokens)

    def quantized(name, *shape):
        data = (rng.standard_normal(shape, dtype=np.float32) * 0.02).astype(np.float32)
        w.add_tensor(name, gguf.quants.quantize(data, gguf.GGMLQuantizationType.Q8_0),
                     raw_dtype=gguf.GGMLQuantizationType.Q8_0)

    def ones(name, n):
        w.add_tensor(name, np.ones(n, np.float32))

    quantized("token_embd.weight", rows, width)
    ones("output_norm.weight", width)
    b = "blk.0."
    ones(b + "attn_norm.weight", width)
    ones(b + "ffn_norm.weight", width)
    ones(b + "attn_q_norm.weight", head_dim)
    ones(b + "attn_k_norm.weight", head_dim)
    quantized(b + "attn_q.weight", heads * head_dim, width)
    quantized(b + "attn_k.weight", kv_heads * head_dim, width)
    quantized(b + "attn_v.weight", kv_heads * head_dim, width)
    quantized(b + "attn_output.weight", width, heads * head_dim)
    quantized(b + "ffn_gate.weight", ff, width)
    quantized(b + "ffn_up.weight", ff, width)
    quantized(b + "ffn_down.weight", width, ff)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(path + ".tmp", path)


def write_encoder(path):
    width, heads, ff, proj, blocks, channels = 896, 14, 3584, 1024, 18, 480
    rng = np.random.default_rng(896)
    w = gguf.GGUFWriter(path + ".tmp", "clip")
    w.add_string("clip.audio.projector_type", "qwen3a")
    w.add_uint32("clip.audio.embedding_length", width)
    w.add_uint32("clip.audio.attention.head_count", heads)
    w.add_uint32("clip.audio.feed_forward_length", ff)
    w.add_uint32("clip.audio.projection_dim", proj)
    w.add_uint32("clip.audio.block_count", blocks)
    w.add_float32("clip.audio.attention.layer_norm_epsilon", 1e-5)

    def random(*shape, fan_in):
        return (rng.standard_normal(shape, dtype=np.float32) / np.sqrt(fan_in)).astype(np.float32)

    def matrix(name, rows, cols):  # ggml shape (cols, rows): rows outputs of cols inputs
        data = random(rows, cols, fan_in=cols)
        w.add_tensor(name, gguf.quants.quantize(data, gguf.GGMLQuantizationType.Q8_0),
                     raw_dtype=gguf.GGMLQuantizationType.Q8_0)

    def vector(name, n, value=None):
        w.add_tensor(name, np.full(n, value, np.float32) if value is not None else random(n, fan_in=n))

    for k, cin in ((1, 1), (2, channels), (3, channels)):
        w.add_tensor(f"a.conv2d.{k}.weight", random(channels, cin, 3, 3, fan_in=9 * cin).astype(np.float16))
        w.add_tensor(f"a.conv2d.{k}.bias", random(channels, 1, 1, fan_in=channels))
    matrix("a.conv_out.weight", width, 16 * channels)
    vector("a.post_ln.weight", width, 1.0)
    vector("a.post_ln.bias", width, 0.0)
    matrix("mm.a.mlp.1.weight", width, width)
    vector("mm.a.mlp.1.bias", width)
    matrix("mm.a.mlp.2.weight", proj, width)
    vector("mm.a.mlp.2.bias", proj)
    for b in range(blocks):
        p = f"a.blk.{b}."
        for norm in ("ln1", "ln2"):
            vector(p + norm + ".weight", width, 1.0)
            vector(p + norm + ".bias", width, 0.0)
        for name in ("attn_q", "attn_k", "attn_v", "attn_out"):
            matrix(p + name + ".weight", width, width)
            vector(p + name + ".bias", width)
        matrix(p + "ffn_up.weight", ff, width)
        vector(p + "ffn_up.bias", ff)
        matrix(p + "ffn_down.weight", width, ff)
        vector(p + "ffn_down.bias", width)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(path + ".tmp", path)


write_tokenizer_files()
write_encoder(os.path.join(OUT, "encoder.gguf"))
write_decoder(os.path.join(OUT, "decoder-wide.gguf"), 2048, False)
write_decoder(os.path.join(OUT, "decoder.gguf"), 1024, True)

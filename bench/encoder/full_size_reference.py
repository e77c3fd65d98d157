#!/usr/bin/python3
"""The plain-torch side of `bench_encoder --full-size` (bench_encoder runs it; it is not a test).

Needs Debian's python3-torch and python3-sentencepiece, run with /usr/bin/python3:

    full_size_reference.py MODEL_DIR THREADS CHUNKS TOKENS PASSES

On its first run it writes a random model of the full size (24 layers, hidden 1024, 16 heads,
FFN 4096, vocabulary 250002, 8194 positions; about 2.3 GB) into MODEL_DIR: config.json,
pytorch_model.bin saved with torch.save, and the tiny test tokenizer as sentencepiece.bpe.model
(the real one is not needed: the benchmark feeds token ids). Later runs reuse those files.

Every run then draws CHUNKS sequences of TOKENS ids (<s> random pieces </s>, fixed seed) and
times the reference forward pass with THREADS threads, PASSES times over all chunks in one batch
and PASSES times one chunk after another (eager torch is faster one way or the other depending on
how its large attention tensors are allocated). It writes MODEL_DIR/reference.json: the ids, the
unit CLS vectors, and the seconds per chunk of the best batched and the best one-by-one pass.
"""
import json
import os
import shutil
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures", "encoder")
sys.path.insert(0, FIXTURES)

from make_fixture import CONFIG as FIXTURE_CONFIG, Model, forward  # noqa: E402  (the same reference forward pass as the fixture)

# The fixture's configuration at BGE-M3's sizes.
CONFIG = dict(
    FIXTURE_CONFIG,
    hidden_size=1024,
    intermediate_size=4096,
    max_position_embeddings=8194,
    num_attention_heads=16,
    num_hidden_layers=24,
    vocab_size=250002,
)


# Weight scale of the random model: at the initialiser's 0.02 attention stays almost uniform and
# every layer's output is nearly its input, which would make the comparison too easy; at 0.05 the
# attention rows are peaked and the activations as varied as a trained model's.
WEIGHT_STD = 0.05
SEED = 8194


def randomise(model):
    """Random matrices at WEIGHT_STD, norms near one, small biases."""
    g = torch.Generator().manual_seed(SEED)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "LayerNorm.weight" in name:
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=g))
            elif name.endswith(".bias"):
                p.copy_(0.02 * torch.randn(p.shape, generator=g))
            else:
                p.copy_(WEIGHT_STD * torch.randn(p.shape, generator=g))


def ensure_model(model_dir):
    """Writes the model unless the folder already holds one made with the same seed and scale."""
    checkpoint = os.path.join(model_dir, "pytorch_model.bin")
    stamp_file = os.path.join(model_dir, "random_weights.json")
    stamp = {"seed": SEED, "weight_std": WEIGHT_STD}
    if os.path.exists(checkpoint) and os.path.exists(stamp_file):
        with open(stamp_file) as f:
            if json.load(f) == stamp:
                return
    os.makedirs(model_dir, exist_ok=True)
    print("full_size_reference: writing a random full-size model into", model_dir, "(once)", flush=True)
    model = Model(CONFIG)
    randomise(model)
    torch.save(model.state_dict(), checkpoint + ".part")
    with open(os.path.join(model_dir, "config.json"), "w") as f:
        json.dump(CONFIG, f, indent=2)
        f.write("\n")
    shutil.copyfile(os.path.join(FIXTURES, "sentencepiece.bpe.model"),
                    os.path.join(model_dir, "sentencepiece.bpe.model"))
    os.replace(checkpoint + ".part", checkpoint)
    with open(stamp_file, "w") as f:
        json.dump(stamp, f)


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    model_dir, threads, chunks, tokens, passes = sys.argv[1], *(int(a) for a in sys.argv[2:6])
    torch.set_num_threads(threads)
    ensure_model(model_dir)
    model = Model(CONFIG)
    model.load_state_dict(torch.load(os.path.join(model_dir, "pytorch_model.bin")))
    model.eval()
    g = torch.Generator().manual_seed(512)
    ids = [[0] + torch.randint(4, CONFIG["vocab_size"], (tokens - 2,), generator=g).tolist() + [2]
           for _ in range(chunks)]
    with torch.inference_mode():
        forward(model, CONFIG, ids[:1])  # warm-up
        out = {}
        batched = min(timed(lambda: out.update(vectors=forward(model, CONFIG, ids))) for _ in range(passes))
        one_by_one = min(sum(timed(lambda: forward(model, CONFIG, [x])) for x in ids) for _ in range(passes))
        vectors = out["vectors"]
    with open(os.path.join(model_dir, "reference.json"), "w") as f:
        json.dump({"threads": torch.get_num_threads(), "torch": torch.__version__, "ids": ids,
                   "vectors": [[float(v) for v in row] for row in vectors],
                   "seconds_per_chunk_batched": batched / chunks,
                   "seconds_per_chunk_one_by_one": one_by_one / chunks}, f)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seed inputs that come from testdata/ into the fuzz targets' corpus folders
(default fuzz/corpus): chat templates, shrunken tokenizers, tokenizer files with their
selector byte. Files are named "seed-*" and rewritten each time; other files of a corpus
(hand-made inputs, regression cases) are left alone."""
import json
import pathlib
import sys

root = pathlib.Path(__file__).resolve().parent.parent
out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "fuzz" / "corpus")
templates = root / "testdata" / "chat-templates"


def put(target, name, data):
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / ("seed-" + name)).write_bytes(data if isinstance(data, bytes) else data.encode())


def template_texts(path):
    try:
        template = json.loads(path.read_text()).get("chat_template")
    except (ValueError, AttributeError):
        return []
    entries = template if isinstance(template, list) else [{"template": template}]
    return [e["template"] for e in entries if isinstance(e, dict) and isinstance(e.get("template"), str)]


for path in sorted(templates.glob("*/*.json")):
    for j, text in enumerate(template_texts(path)):
        put("jinja_template_fuzz", f"{path.parent.name}-{path.stem}-{j}", text)
for path in sorted(templates.glob("*/*.jinja")):
    put("jinja_template_fuzz", f"{path.parent.name}-jinja", path.read_text())

# tokenizer files: the first byte picks the file (0 tokenizer_config.json, 1 chat_template.jinja,
# 2 chat_template.json, 3 special_tokens_map.json)
for path in sorted(templates.glob("*/tokenizer_config.json")):
    config = json.loads(path.read_text())
    decoder = config.get("added_tokens_decoder")
    if isinstance(decoder, dict):  # the first few added tokens show every field
        config["added_tokens_decoder"] = dict(list(decoder.items())[:20])
    put("tokenizer_files_fuzz", f"{path.parent.name}-config", b"\x00" + json.dumps(config, indent=1).encode())
for path in sorted(templates.glob("*/chat_template.jinja")):
    put("tokenizer_files_fuzz", f"{path.parent.name}-jinja", b"\x01" + path.read_bytes())
for path in sorted(templates.glob("*/chat_template.json")):
    put("tokenizer_files_fuzz", f"{path.parent.name}-json", b"\x02" + path.read_bytes())
put("tokenizer_files_fuzz", "special-tokens",
    b"\x03" + json.dumps({"bos_token": "<|begin_of_text|>", "eos_token": {"content": "<|eot_id|>", "special": True},
                          "pad_token": "<|eot_id|>"}).encode())

for path in sorted((root / "testdata" / "tokenizers").glob("*/tokenizer.json")):
    tokenizer = json.loads(path.read_text())
    model = tokenizer.get("model", {})
    vocab = model.get("vocab")
    # a few hundred entries keep every part of the file and make each run fast
    if isinstance(vocab, dict):
        kept = sorted(vocab.items(), key=lambda kv: kv[1])[:400]
        model["vocab"] = {token: i for i, (token, _) in enumerate(kept)}
        merges = []
        for merge in model.get("merges", []):
            a, b = merge.split(" ", 1) if isinstance(merge, str) else merge
            if a in model["vocab"] and b in model["vocab"] and a + b in model["vocab"]:
                merges.append(merge)
        if "merges" in model:
            model["merges"] = merges[:200]
    elif isinstance(vocab, list):
        model["vocab"] = vocab[:400]
        if isinstance(model.get("unk_id"), int) and model["unk_id"] >= 400:
            model["unk_id"] = 0
    tokenizer["added_tokens"] = [dict(t, id=i) for i, t in enumerate((tokenizer.get("added_tokens") or [])[:5])]
    put("tokenizer_json_fuzz", path.parent.name, json.dumps(tokenizer))

print(out)

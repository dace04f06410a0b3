#!/usr/bin/env python3
"""Writes seed inputs for the fuzz targets from testdata/ into the folder given (default
build-fuzz/seeds): chat templates, shrunken tokenizers, request bodies and replies."""
import json
import pathlib
import sys

root = pathlib.Path(__file__).resolve().parent.parent
out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build-fuzz" / "seeds")


def put(kind, name, data):
    folder = out / kind
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


for i, path in enumerate(sorted((root / "testdata" / "chat-templates").glob("*/*.json"))):
    try:
        template = json.loads(path.read_text()).get("chat_template")
    except (ValueError, AttributeError):
        continue
    entries = template if isinstance(template, list) else [{"template": template}]
    for j, entry in enumerate(entries):
        if isinstance(entry, dict) and isinstance(entry.get("template"), str):
            put("jinja", f"{i}-{j}", entry["template"])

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
    put("tokenizer", path.parent.name, json.dumps(tokenizer))

put("request", "1", '{"messages":[{"role":"user","content":"hi"}],"max_tokens":5,"temperature":0.5,"stream":true}')
put("request", "2", '{"messages":[{"role":"system","content":"a\\u00e9\\ud83d\\ude00"},{"role":"user","content":"x"}]}')
put("markdown", "1", 'Hello **bold** *em* ~~s~~ `code` [link](http://x.y/"a) <https://a.b> &amp;\n```py\nprint(1)\n```\n')
put("markdown", "2", '***a** b* [a [b](c) d](e) __x__ _y_ \\*z\\* `` a ` b `` <me@x.org> &#x41;')
print(out)

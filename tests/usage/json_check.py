"""What Python's own JSON parser reads in a usage document.

Usage: json_check.py FILE
FILE holds the document on its first line and, on its second, a JSON array
of strings. Prints "canonical" when re-serialising the parsed document gives
its bytes back (so nothing was lost, reordered or escaped needlessly), else
"differs"; then one "GROUP.MEMBER=VALUE" line per member (VALUE as JSON,
ASCII), in document order; then one "string=VALUE" line per array element.
A file that is not strict UTF-8 JSON, or a duplicate member, is an error.
"""
import json
import sys


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate member in " + repr(keys))
    return dict(pairs)


def main():
    with open(sys.argv[1], encoding="utf-8", errors="strict") as f:
        doc_line, strings_line = f.read().split("\n")[:2]
    doc = json.loads(doc_line, object_pairs_hook=no_duplicates)
    same = json.dumps(doc, separators=(",", ":"), ensure_ascii=False) == doc_line
    print("canonical" if same else "differs")
    for group, value in doc.items():
        if isinstance(value, dict):
            for member, v in value.items():
                print(f"{group}.{member}={json.dumps(v)}")
        else:
            print(f"{group}={json.dumps(value)}")
    for s in json.loads(strings_line):
        print("string=" + json.dumps(s))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Placeholder until the forge lands: `forge.py fixtures OUT` makes OUT."""
import os
import sys

if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "fixtures":
        os.makedirs(sys.argv[2], exist_ok=True)
        sys.exit(0)
    sys.exit("usage: forge.py fixtures OUT")

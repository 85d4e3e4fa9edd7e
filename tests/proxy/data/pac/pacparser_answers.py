"""Answers PAC questions with pacparser, an evaluator independent of ours.

Usage: pacparser_answers.py QUESTIONS ANSWERS

QUESTIONS is a JSON list of {"script", "url", "host", "now_ms"}; ANSWERS gets one line for each,
the text FindProxyForURL returned or "<failed>". The script runs with a Date whose "now" is
now_ms, so the date functions see the moment the test chose.
"""

import json
import sys

try:
    import pacparser
except ImportError:
    sys.exit("python3-pacparser is missing: install the Debian package python3-pacparser")

FIXED_DATE = """
var RealDate = Date;
Date = function(a, b, c, d, e, f, g) {
  switch (arguments.length) {
  case 0: return new RealDate(%d);
  case 1: return new RealDate(a);
  case 2: return new RealDate(a, b);
  case 3: return new RealDate(a, b, c);
  case 4: return new RealDate(a, b, c, d);
  case 5: return new RealDate(a, b, c, d, e);
  case 6: return new RealDate(a, b, c, d, e, f);
  default: return new RealDate(a, b, c, d, e, f, g);
  }
};
Date.UTC = RealDate.UTC;
Date.parse = RealDate.parse;
Date.prototype = RealDate.prototype;
"""


def answer(question):
    pacparser.init()
    try:
        pacparser.parse_pac_string(FIXED_DATE % question["now_ms"] + question["script"])
        return pacparser.find_proxy(question["url"], question["host"])
    except Exception:
        return "<failed>"
    finally:
        pacparser.cleanup()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        questions = json.load(f)
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        for question in questions:
            out.write(answer(question).replace("\n", " ") + "\n")


if __name__ == "__main__":
    main()

"""Reads the WordNet 3.0 database files (data.*, index.*, *.exc, cntlist.rev)."""

import dataclasses
import os
import re

# File name part and the parts of speech stored in it ("s", satellite
# adjectives, live in the adjective files).
POS_FILES = {"n": "noun", "v": "verb", "a": "adj", "r": "adv"}
HYPERNYMS = ("@", "@i")

# Detachment rules for regular inflections, per part of speech.
MORPH_RULES = {
    "n": [("s", ""), ("ses", "s"), ("xes", "x"), ("zes", "z"), ("ches", "ch"), ("shes", "sh"),
          ("men", "man"), ("ies", "y")],
    "v": [("s", ""), ("ies", "y"), ("es", "e"), ("es", ""), ("ed", "e"), ("ed", ""), ("ing", "e"),
          ("ing", "")],
    "a": [("er", ""), ("est", ""), ("er", "e"), ("est", "e")],
    "r": [],
}

WORD_RE = re.compile(r"[a-z]+(?:'[a-z]+)?")


@dataclasses.dataclass
class Synset:
    key: tuple          # (pos file letter, offset)
    words: list         # lemmas as written in the file, lowercase, "_" between words
    pointers: list      # (symbol, target key)
    gloss: str


def pos_letter(ss_type):
    return "a" if ss_type == "s" else ss_type


def parse_data_line(line):
    """One synset from a data.* line; None for the licence header."""
    if not line or line.startswith(" "):
        return None
    head, _, gloss = line.partition(" | ")
    fields = head.split()
    offset, ss_type = fields[0], fields[2]
    w_cnt = int(fields[3], 16)
    words = []
    i = 4
    for _ in range(w_cnt):
        word = fields[i].lower()
        # Adjective position markers: "(a)", "(p)", "(ip)".
        word = re.sub(r"\([a-z]+\)$", "", word)
        words.append(word)
        i += 2
    p_cnt = int(fields[i])
    i += 1
    pointers = []
    for _ in range(p_cnt):
        symbol, target, pos = fields[i], fields[i + 1], fields[i + 2]
        pointers.append((symbol, (pos_letter(pos), target)))
        i += 4
    return Synset((pos_letter(ss_type), offset), words, pointers, gloss.strip())


def parse_index_line(line):
    """(lemma, pos, synset offsets in sense order) from an index.* line; None for the header."""
    if not line or line.startswith(" "):
        return None
    fields = line.split()
    lemma, pos = fields[0], fields[1]
    synset_cnt, p_cnt = int(fields[2]), int(fields[3])
    offsets = fields[4 + p_cnt + 2:]
    if len(offsets) != synset_cnt:
        raise ValueError(f"index line for {lemma!r}: {len(offsets)} offsets, {synset_cnt} announced")
    return lemma, pos, offsets


class WordNet:
    def __init__(self, directory):
        self.synsets = {}
        self.senses = {}        # lemma -> [(synset key, sense rank)]
        self.lemmas = {p: set() for p in POS_FILES}
        self.exceptions = {p: {} for p in POS_FILES}
        self.tag_counts = {}    # lemma -> summed sense-tag count
        for p, name in POS_FILES.items():
            with open(os.path.join(directory, "data." + name), encoding="utf-8") as f:
                for line in f:
                    s = parse_data_line(line)
                    if s is not None:
                        self.synsets[s.key] = s
            with open(os.path.join(directory, "index." + name), encoding="utf-8") as f:
                for line in f:
                    entry = parse_index_line(line)
                    if entry is None:
                        continue
                    lemma, pos, offsets = entry
                    self.lemmas[p].add(lemma)
                    for rank, off in enumerate(offsets):
                        self.senses.setdefault(lemma, []).append(((p, off), rank))
            exc = os.path.join(directory, name + ".exc")
            if os.path.exists(exc):
                with open(exc, encoding="utf-8") as f:
                    for line in f:
                        fields = line.split()
                        if len(fields) >= 2:
                            self.exceptions[p][fields[0]] = fields[1:]
        cnt = os.path.join(directory, "cntlist.rev")
        if os.path.exists(cnt):
            with open(cnt, encoding="utf-8") as f:
                for line in f:
                    fields = line.split()
                    if len(fields) == 3:
                        lemma = fields[0].split("%", 1)[0]
                        self.tag_counts[lemma] = self.tag_counts.get(lemma, 0) + int(fields[2])
        self.total_tags = sum(self.tag_counts.values())

    def base_forms(self, word):
        """The word itself if it is a lemma, and its base forms by exception list or detachment rule."""
        forms = []
        for p in POS_FILES:
            if word in self.lemmas[p]:
                forms.append(word)
            for base in self.exceptions[p].get(word, []):
                if base in self.lemmas[p]:
                    forms.append(base)
            for suffix, ending in MORPH_RULES[p]:
                if word.endswith(suffix) and len(word) > len(suffix):
                    base = word[:-len(suffix)] + ending
                    if base in self.lemmas[p]:
                        forms.append(base)
        return list(dict.fromkeys(forms))

    def hypernym_chain(self, key, depth):
        """[(synset key, distance)] of the hypernyms up to depth levels above key, nearest first."""
        seen = {key}
        level = [key]
        chain = []
        for d in range(1, depth + 1):
            nxt = []
            for k in level:
                for symbol, target in self.synsets[k].pointers:
                    if symbol in HYPERNYMS and target not in seen and target in self.synsets:
                        seen.add(target)
                        nxt.append(target)
                        chain.append((target, d))
            level = nxt
        return chain


def gloss_words(gloss):
    return WORD_RE.findall(gloss.lower())

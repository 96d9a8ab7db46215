#!/usr/bin/python3
"""Writes one static instance of a variable font at a weight, as its own family.

Qt cannot set a variable axis and snaps weights to named instances, so the
build makes one font per weight the interface uses.
usage: static-instance.py <variable.ttf> <weight> <out.ttf> <family>
"""
import sys

from fontTools.ttLib import TTFont
from fontTools.varLib import instancer


def main():
    source, weight, out, family = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
    font = TTFont(source)
    static = instancer.instantiateVariableFont(font, {"wght": weight}, updateFontNames=False)
    names = static["name"]
    for record in list(names.names):
        if record.nameID in (16, 17, 21, 22, 25):
            names.removeNames(nameID=record.nameID)
    names.setName(family, 1, 3, 1, 0x409)
    names.setName("Regular", 2, 3, 1, 0x409)
    names.setName(family, 4, 3, 1, 0x409)
    names.setName(family.replace(" ", "-"), 6, 3, 1, 0x409)
    names.setName(family + " Regular", 3, 3, 1, 0x409)
    static["OS/2"].usWeightClass = 400
    static["OS/2"].fsSelection = (static["OS/2"].fsSelection & ~0x61) | 0x40
    static["head"].macStyle = 0
    static.save(out)


if __name__ == "__main__":
    main()

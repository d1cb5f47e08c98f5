"""Writes a copy of a MATH font with cut-in kerns (MathKernInfo) added to a few
glyphs: the italic V, P and f as bases, the digits 2 and 1 as scripts.

Usage: mathkern.py SOURCE.otf DEST.otf (needs fontTools)."""
import sys

from fontTools.ttLib import TTFont
from fontTools.ttLib.tables import otTables as ot


def value(v):
    r = ot.MathValueRecord()
    r.Value = v
    r.DeviceTable = None
    return r


def kern(heights, values):
    k = ot.MathKern()
    k.HeightCount = len(heights)
    k.CorrectionHeight = [value(h) for h in heights]
    k.KernValue = [value(v) for v in values]
    return k


CORNERS = ('TopRightMathKern', 'TopLeftMathKern', 'BottomRightMathKern', 'BottomLeftMathKern')

KERNS = {
    0x1D449: dict(TopRightMathKern=kern([300, 600], [-80, -40, 20]), BottomRightMathKern=kern([0], [-120, -30])),
    0x1D443: dict(TopRightMathKern=kern([400], [-60, 10]), BottomRightMathKern=kern([-100, 100], [-90, -50, 0])),
    0x1D453: dict(TopRightMathKern=kern([], [35]), BottomRightMathKern=kern([200], [-150, -70])),
    ord('2'): dict(BottomLeftMathKern=kern([100], [-30, 15])),
    ord('1'): dict(TopLeftMathKern=kern([300, 500], [-25, -10, 5])),
}


def main(source, dest):
    font = TTFont(source)
    cmap = font.getBestCmap()
    by_glyph = {cmap[c]: corners for c, corners in KERNS.items()}
    glyphs = sorted(by_glyph, key=font.getGlyphID)
    info = ot.MathKernInfo()
    info.MathKernCoverage = ot.Coverage()
    info.MathKernCoverage.glyphs = glyphs
    info.MathKernInfoRecords = []
    for g in glyphs:
        record = ot.MathKernInfoRecord()
        for corner in CORNERS:
            setattr(record, corner, by_glyph[g].get(corner))
        info.MathKernInfoRecords.append(record)
    info.MathKernCount = len(glyphs)
    font['MATH'].table.MathGlyphInfo.MathKernInfo = info
    font.save(dest)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])

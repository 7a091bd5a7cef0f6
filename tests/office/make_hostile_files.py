#!/usr/bin/env python3
"""Writes small workbooks whose shape asks a reader for far more work or
memory than their size suggests, into the folder given:

  tall-sheets.ods / tall-sheets.xlsx  2,000 sheets, each one cell at the top
                                      and one 200,000 rows lower
  dimension-claims.xls                64 sheets whose DIMENSION records claim
                                      65,536 x 256 cells each
  long-comment.xlsx                   a 262 KB comment inside a worksheet
  long-attribute.ods                  a 262 KB attribute value in content.xml
  same-name-sheets.ods                20,000 two-row sheets with one name
  wide-cells.ods                      256 cells of 1 MiB each, within the caps

Every byte is written here (ZIP through zipfile, XML and BIFF by hand), so
the files are exact and a few KB each. Run: make_hostile_files.py FOLDER
"""
import os
import struct
import sys
import zipfile

ODS_MIME = "application/vnd.oasis.opendocument.spreadsheet"
ODS_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content '
    'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
    "<office:body><office:spreadsheet>"
)
ODS_TAIL = "</office:spreadsheet></office:body></office:document-content>"
SML = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"


def write_zip(path, entries):
    """entries: (name, text, stored) in order."""
    with zipfile.ZipFile(path, "w") as z:
        for name, text, stored in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            z.writestr(info, text.encode("utf-8"), compresslevel=None if stored else 9)


def write_ods(path, spreadsheet_xml):
    write_zip(path, [("mimetype", ODS_MIME, True), ("content.xml", ODS_HEAD + spreadsheet_xml + ODS_TAIL, False)])


def ods_cell(text):
    return f'<table:table-cell office:value-type="string"><text:p>{text}</text:p></table:table-cell>'


def write_xlsx(path, sheet_names, worksheet_xml):
    """Every listed sheet points at the one worksheet part."""
    listed = "".join(f'<sheet name="{n}" sheetId="{i + 1}" r:id="rId{i + 1}"/>' for i, n in enumerate(sheet_names))
    rels = "".join(
        f'<Relationship Id="rId{i + 1}" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
        for i in range(len(sheet_names))
    )
    write_zip(
        path,
        [
            ("[Content_Types].xml",
             '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
             False),
            ("xl/workbook.xml",
             f'<?xml version="1.0"?><workbook xmlns="{SML}" xmlns:r="{REL}"><sheets>{listed}</sheets></workbook>',
             False),
            ("xl/_rels/workbook.xml.rels",
             f'<?xml version="1.0"?><Relationships xmlns="{PKG_REL}">{rels}</Relationships>', False),
            ("xl/worksheets/sheet1.xml",
             f'<?xml version="1.0" encoding="UTF-8"?>\n<worksheet xmlns="{SML}">{worksheet_xml}</worksheet>', False),
        ],
    )


# --- tall sheets -----------------------------------------------------------

TALL_SHEETS = 2000
TALL_GAP = 200_000


def tall_sheets(folder):
    table = (
        "<table:table-row>" + ods_cell("top") + "</table:table-row>"
        f'<table:table-row table:number-rows-repeated="{TALL_GAP - 1}"/>'
        "<table:table-row>" + ods_cell("bottom") + "</table:table-row>"
    )
    write_ods(
        os.path.join(folder, "tall-sheets.ods"),
        "".join(f'<table:table table:name="S{i + 1}">{table}</table:table>' for i in range(TALL_SHEETS)),
    )
    sheet = (
        '<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>top</t></is></c></row>'
        f'<row r="{TALL_GAP + 1}"><c r="A{TALL_GAP + 1}" t="inlineStr"><is><t>bottom</t></is></c></row></sheetData>'
    )
    write_xlsx(os.path.join(folder, "tall-sheets.xlsx"), [f"S{i + 1}" for i in range(TALL_SHEETS)], sheet)


# --- XLS: a compound file around a BIFF8 Workbook stream --------------------

DIMENSION_SHEETS = 64
SECTOR = 512
END_OF_CHAIN = 0xFFFFFFFE
FREE_SECT = 0xFFFFFFFF
FAT_SECT = 0xFFFFFFFD
NO_STREAM = 0xFFFFFFFF


def biff(record_type, data=b""):
    return struct.pack("<HH", record_type, len(data)) + data


def bof(kind):  # 0x0005 workbook globals, 0x0010 worksheet
    return biff(0x0809, struct.pack("<HHHHII", 0x0600, kind, 0x0DBB, 0x07CC, 0, 0x06))


EOF_RECORD = biff(0x000A)


def dimension_workbook(sheets):
    def boundsheet(offset, name):
        raw = name.encode("latin-1")
        return biff(0x0085, struct.pack("<IBBBB", offset, 0, 0, len(raw), 0) + raw)

    names = [f"S{i + 1}" for i in range(sheets)]
    head = bof(0x0005) + biff(0x0042, struct.pack("<H", 1200))  # CODEPAGE: UTF-16
    # The stream is kept past the 4,096 bytes below which a compound file
    # would move it into the mini stream: WRITEACCESS records pad it.
    padding = b"".join(biff(0x005C, b" " * 112) for _ in range(40))
    globals_size = len(head) + sum(len(boundsheet(0, n)) for n in names) + len(padding) + len(EOF_RECORD)
    sheet = (
        bof(0x0010)
        + biff(0x0200, struct.pack("<IIHHH", 0, 65536, 0, 256, 0))  # DIMENSION: rows 0-65535, columns 0-255
        + EOF_RECORD
    )
    stream = head + b"".join(boundsheet(globals_size + i * len(sheet), n) for i, n in enumerate(names))
    stream += padding + EOF_RECORD
    assert len(stream) == globals_size
    return stream + sheet * sheets


def dir_entry(name, kind, child, start, size):
    raw = (name + "\0").encode("utf-16-le") if name else b""
    return (
        raw.ljust(64, b"\0")
        + struct.pack("<HBB", len(raw), kind, 1)  # black node
        + struct.pack("<III", NO_STREAM, NO_STREAM, child)
        + b"\0" * 16  # class id
        + struct.pack("<I", 0)  # state bits
        + b"\0" * 16  # times
        + struct.pack("<IQ", start, size)
    )


def compound_file(workbook):
    data_sectors = -(-len(workbook) // SECTOR)
    fat_sectors = 1
    while data_sectors + 1 + fat_sectors > fat_sectors * (SECTOR // 4):
        fat_sectors += 1
    assert fat_sectors <= 109
    dir_sector = data_sectors
    fat = [i + 1 for i in range(data_sectors - 1)] + [END_OF_CHAIN]  # the Workbook chain
    fat += [END_OF_CHAIN]  # the directory
    fat += [FAT_SECT] * fat_sectors
    fat += [FREE_SECT] * (fat_sectors * (SECTOR // 4) - len(fat))
    header = (
        bytes.fromhex("D0CF11E0A1B11AE1")
        + b"\0" * 16
        + struct.pack("<HHHHH", 0x003E, 0x0003, 0xFFFE, 9, 6)
        + b"\0" * 6
        + struct.pack("<IIIIIIIII", 0, fat_sectors, dir_sector, 0, 0x1000, END_OF_CHAIN, 0, END_OF_CHAIN, 0)
    )
    difat = [dir_sector + 1 + i for i in range(fat_sectors)] + [FREE_SECT] * (109 - fat_sectors)
    header += struct.pack("<109I", *difat)
    assert len(header) == SECTOR
    directory = (
        dir_entry("Root Entry", 5, 1, END_OF_CHAIN, 0)
        + dir_entry("Workbook", 2, NO_STREAM, 0, len(workbook))
        + dir_entry("", 0, NO_STREAM, 0, 0) * 2
    )
    body = workbook.ljust(data_sectors * SECTOR, b"\0") + directory
    return header + body + struct.pack(f"<{len(fat)}I", *fat)


def dimension_claims(folder):
    with open(os.path.join(folder, "dimension-claims.xls"), "wb") as f:
        f.write(compound_file(dimension_workbook(DIMENSION_SHEETS)))


# --- one XML token far longer than a read chunk -----------------------------

LONG_TOKEN = 262_144


def long_tokens(folder):
    sheet = (
        '<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>before</t></is></c></row>'
        f"<!--{'c' * LONG_TOKEN}-->"
        '<row r="2"><c r="A2" t="inlineStr"><is><t>after</t></is></c></row></sheetData>'
    )
    write_xlsx(os.path.join(folder, "long-comment.xlsx"), ["Sheet1"], sheet)
    write_ods(
        os.path.join(folder, "long-attribute.ods"),
        '<table:table table:name="Sheet1"><table:table-row>' + ods_cell("before") + "</table:table-row>"
        f'<table:table-row table:style-name="{"a" * LONG_TOKEN}">' + ods_cell("after") + "</table:table-row>"
        "</table:table>",
    )


# --- many sheets of one name ------------------------------------------------

SAME_NAME_SHEETS = 20_000


def same_name_sheets(folder):
    table = (
        '<table:table table:name="a"><table:table-row>' + ods_cell("k") + "</table:table-row>"
        "<table:table-row>" + ods_cell("1") + "</table:table-row></table:table>"
    )
    write_ods(os.path.join(folder, "same-name-sheets.ods"), table * SAME_NAME_SHEETS)


# --- large cells within the caps --------------------------------------------

WIDE_CELLS = 256
CELL_BYTES = 1 << 20


def wide_cells(folder):
    # Each cell is 1,024 runs of "x" and 1,023 spaces: 1 MiB of text.
    text = '<text:p>' + 'x<text:s text:c="1023"/>' * (CELL_BYTES // 1024) + "</text:p>"
    cell = f'<table:table-cell office:value-type="string">{text}</table:table-cell>'
    rows = "".join("<table:table-row>" + cell * 16 + "</table:table-row>" for _ in range(WIDE_CELLS // 16))
    write_ods(os.path.join(folder, "wide-cells.ods"), f'<table:table table:name="Sheet1">{rows}</table:table>')


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_hostile_files.py FOLDER")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    tall_sheets(folder)
    dimension_claims(folder)
    long_tokens(folder)
    same_name_sheets(folder)
    wide_cells(folder)


if __name__ == "__main__":
    main()

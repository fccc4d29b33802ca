#!/usr/bin/env python3
"""Writes the demo music-store database script, and a C++ file that embeds it.

Every name, title and figure is invented here by a fixed pseudo-random sequence, so the
output is byte-for-byte the same on every run and every Python version.

usage: generate_demo_sql.py --sql OUT.sql [--cpp OUT.cpp]
"""

import argparse
import sys

ROW_COUNTS = {
    "Genre": 25, "MediaType": 5, "Artist": 275, "Album": 347, "Track": 3503,
    "Employee": 8, "Customer": 59, "Invoice": 412, "InvoiceLine": 2240,
    "Playlist": 18, "PlaylistTrack": 8715,
}
INSERT_CHUNK = 500


class Rng:
    """xorshift64*: our own generator so the sequence never depends on the library."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x >> 12)
        x ^= (x << 25) & 0xFFFFFFFFFFFFFFFF
        x ^= (x >> 27)
        self.state = x
        return (x * 0x2545F4914F6CDD1D) & 0xFFFFFFFFFFFFFFFF

    def below(self, n):
        return (self.next() >> 11) % n

    def pick(self, items):
        return items[self.below(len(items))]

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]


rng = Rng(0x4C554D564558)

ONSETS = ["b", "br", "c", "d", "dr", "f", "g", "gl", "h", "j", "k", "l", "m", "n", "p",
          "r", "s", "st", "t", "tr", "v", "w", "z", "sh", "th"]
VOWELS = ["a", "e", "i", "o", "u", "ai", "ea", "ou", "io", "ä", "ö", "é", "å", "ñ"]
CODAS = ["", "", "n", "r", "l", "s", "th", "x", "nd", "rk", "m"]


def word(min_syl=1, max_syl=3):
    n = min_syl + rng.below(max_syl - min_syl + 1)
    return "".join(rng.pick(ONSETS) + rng.pick(VOWELS) + rng.pick(CODAS) for _ in range(n)).capitalize()


def unique(make, count):
    seen, out = set(), []
    while len(out) < count:
        v = make()
        if v not in seen:
            seen.add(v)
            out.append(v)
    return out


GENRES = ["Rock", "Jazz", "Metal", "Alternative & Punk", "Rock 'n' Roll", "Blues", "Latin",
          "Reggae", "Pop", "Soundtrack", "Bossa Nova", "Easy Listening", "Heavy Metal",
          "R&B/Soul", "Electronica/Dance", "World", "Hip Hop/Rap", "Science Fiction",
          "TV Shows", "Sci Fi & Fantasy", "Drama", "Comedy", "Alternative", "Classical",
          "Opera"]
MEDIA_TYPES = ["MPEG audio file", "Protected AAC audio file", "Protected MPEG-4 video file",
               "Purchased AAC audio file", "AAC audio file"]
PLAYLISTS = ["Everything", "Films", "TV Episodes", "Night Drive", "Kitchen Radio",
             "Morning Coffee", "Rainy Sunday", "Workout; Extended Mix", "Focus", "Road Trip",
             "Late Shift", "Garden Party", "Deep Cuts", "Café Classics", "Road Mix 2",
             "Quiet Hours", "Staff Picks", "Single Track"]
PLAYLIST_SIZES = [3200, 0, 0, 2100, 1500, 600, 400, 300, 250, 120, 90, 60, 40, 25, 15, 10, 4, 1]
BAND_WORDS = ["The", "Orchestra", "Collective", "Quartet", "Trio", "Ensemble", "Brothers",
              "Sisters", "Club", "Machine", "Parade", "Society"]
TITLE_WORDS = ["Night", "River", "Gold", "Echo", "Glass", "Paper", "Ember", "Harbor", "North",
               "Velvet", "Signal", "Orbit", "Lantern", "Static", "Meadow", "Thunder", "Mirror",
               "Salt", "Copper", "Winter", "Summer", "Neon", "Hollow", "Silver", "Tide"]
FIRST_NAMES = ["Ana", "Björn", "Chloé", "Dmitri", "Eamon", "Fatima", "Giulia", "Hiro", "Inès",
               "Jonas", "Kalani", "Léa", "Mateo", "Nadia", "Oskar", "Priya", "Quentin", "Rosa",
               "Søren", "Tomás", "Uma", "Viktor", "Wren", "Ximena", "Yusuf", "Zoë"]
LAST_NAMES = ["O'Connell", "Lindqvist", "Moreau", "Novak", "Okafor", "Petrov", "Quispe",
              "Rossi", "Sato", "Dubois", "Müller", "García", "Kowalski", "Nguyen", "Haddad",
              "Fernández", "Jansen", "D'Angelo", "Eriksen", "Brennan"]
CITIES = [("Lakeview", "ON", "Canada", "K1A 0B1"), ("São Vento", "SP", "Brazil", "01000-000"),
          ("Northfield", "MN", "USA", "55057"), ("Kleinstadt", None, "Germany", "10115"),
          ("Port Amara", None, "Australia", "2000"), ("Valdemora", None, "Spain", "28001"),
          ("Øresby", None, "Denmark", "1050"), ("Bellecourt", None, "France", "75001"),
          ("Riverton", "WA", "USA", "98101"), ("Ciudad Alta", None, "Mexico", "06000"),
          ("Hoshimachi", None, "Japan", "100-0001"), ("Greywick", None, "United Kingdom", "SW1A 1AA")]
STREETS = ["Maple Street", "Harbor Road", "Rue des Lilas", "Calle Mayor", "Hauptstraße",
           "Station Lane", "King's Avenue", "Ocean Drive"]


def sql_text(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, Money):
        return v.text()
    return "'" + str(v).replace("'", "''") + "'"


class Money:
    def __init__(self, cents):
        self.cents = cents

    def text(self):
        return "%d.%02d" % (self.cents // 100, self.cents % 100)


def email(first, last, n, domain="example.com"):
    local = "".join(c for c in (first + "." + last).lower() if c.isascii() and (c.isalnum() or c == "."))
    return "%s%d@%s" % (local, n, domain)


def phone():
    return "+1 (%03d) %03d-%04d" % (200 + rng.below(700), rng.below(1000), rng.below(10000))


def date(year_from, year_span):
    y = year_from + rng.below(year_span)
    m = 1 + rng.below(12)
    d = 1 + rng.below(28)
    return "%04d-%02d-%02d 00:00:00" % (y, m, d)


def build():
    tables = {}
    tables["Genre"] = [(i + 1, g) for i, g in enumerate(GENRES)]
    tables["MediaType"] = [(i + 1, m) for i, m in enumerate(MEDIA_TYPES)]

    def artist_name():
        k = rng.below(4)
        if k == 0:
            return word(2, 3)
        if k == 1:
            return "The " + word(1, 2) + "s"
        if k == 2:
            return rng.pick(FIRST_NAMES) + " " + word(1, 2)
        return word(1, 2) + " " + rng.pick(BAND_WORDS)

    artists = unique(artist_name, ROW_COUNTS["Artist"])
    tables["Artist"] = [(i + 1, a) for i, a in enumerate(artists)]

    def album_title():
        k = rng.below(5)
        if k == 0:
            return rng.pick(TITLE_WORDS) + " " + rng.pick(TITLE_WORDS)
        if k == 1:
            return "Songs of " + word(1, 2)
        if k == 2:
            return rng.pick(TITLE_WORDS) + "'s " + word(1, 2)
        if k == 3:
            return "Side A; Side " + word(1, 1)
        return word(1, 3) + " (Live)"

    titles = unique(album_title, ROW_COUNTS["Album"])
    # Every artist gets at least one album when there are enough albums; the rest spread.
    album_artist = [1 + (i % ROW_COUNTS["Artist"]) if i < ROW_COUNTS["Artist"] else
                    1 + rng.below(ROW_COUNTS["Artist"]) for i in range(ROW_COUNTS["Album"])]
    tables["Album"] = [(i + 1, titles[i], album_artist[i]) for i in range(ROW_COUNTS["Album"])]

    track_rows = []
    track_price = []
    for i in range(ROW_COUNTS["Track"]):
        album = 1 + (i % ROW_COUNTS["Album"]) if i < ROW_COUNTS["Album"] else 1 + rng.below(ROW_COUNTS["Album"])
        media = 1 + (0 if rng.below(4) else rng.below(5))
        genre = 1 + rng.below(len(GENRES))
        name = word(1, 3) + ("" if rng.below(3) else " " + rng.pick(TITLE_WORDS))
        composer = None if rng.below(4) == 0 else rng.pick(FIRST_NAMES) + " " + rng.pick(LAST_NAMES)
        ms = 90000 + rng.below(420000)
        size = ms * (28 + rng.below(8))
        price = 199 if media == 3 else 99
        track_price.append(price)
        track_rows.append((i + 1, name, album, media, genre, composer, ms, size, Money(price)))
    tables["Track"] = track_rows

    employees = []
    titles_by_level = ["General Manager", "Sales Manager", "Sales Support Agent", "IT Manager", "IT Staff"]
    reports = [None, 1, 2, 2, 2, 1, 6, 6]
    levels = [0, 1, 2, 2, 2, 3, 4, 4]
    for i in range(ROW_COUNTS["Employee"]):
        first, last = FIRST_NAMES[(i * 7) % len(FIRST_NAMES)], LAST_NAMES[(i * 3) % len(LAST_NAMES)]
        city, state, country, postal = CITIES[i % 3]
        employees.append((i + 1, last, first, titles_by_level[levels[i]], reports[i], date(1960, 25),
                          date(2002, 3), "%d %s" % (1 + rng.below(900), rng.pick(STREETS)), city, state,
                          country, postal, phone(), phone(), email(first, last, i + 1, "staff.example.com")))
    tables["Employee"] = employees

    customers = []
    agents = [3, 4, 5]
    for i in range(ROW_COUNTS["Customer"]):
        first, last = rng.pick(FIRST_NAMES), rng.pick(LAST_NAMES)
        city, state, country, postal = rng.pick(CITIES)
        company = None if rng.below(3) else word(1, 2) + " " + rng.pick(["Ltd.", "GmbH", "S.A.", "Inc."])
        fax = phone() if rng.below(3) == 0 else None
        customers.append((i + 1, first, last, company, "%d %s" % (1 + rng.below(900), rng.pick(STREETS)),
                          city, state, country, postal, phone(), fax, email(first, last, i + 1), agents[i % 3]))
    tables["Customer"] = customers

    n_inv, n_lines = ROW_COUNTS["Invoice"], ROW_COUNTS["InvoiceLine"]
    counts = [1 + rng.below(10) for _ in range(n_inv)]
    i = 0
    while sum(counts) != n_lines:
        if sum(counts) > n_lines and counts[i] > 1:
            counts[i] -= 1
        elif sum(counts) < n_lines and counts[i] < 14:
            counts[i] += 1
        i = (i + 1) % n_inv
    invoices, lines = [], []
    line_id = 1
    for inv in range(n_inv):
        cust = customers[(inv * 17) % len(customers)]
        year = 2021 + inv * 5 // n_inv
        inv_date = "%04d-%02d-%02d 00:00:00" % (year, 1 + (inv * 7) % 12, 1 + (inv * 11) % 28)
        total = 0
        for _ in range(counts[inv]):
            track = 1 + rng.below(ROW_COUNTS["Track"])
            qty = 1
            total += track_price[track - 1] * qty
            lines.append((line_id, inv + 1, track, Money(track_price[track - 1]), qty))
            line_id += 1
        invoices.append((inv + 1, cust[0], inv_date, cust[4], cust[5], cust[6], cust[7], cust[8], Money(total)))
    tables["Invoice"] = invoices
    tables["InvoiceLine"] = lines

    tables["Playlist"] = [(i + 1, p) for i, p in enumerate(PLAYLISTS)]
    pt = []
    for p, size in enumerate(PLAYLIST_SIZES):
        ids = list(range(1, ROW_COUNTS["Track"] + 1))
        rng.shuffle(ids)
        pt.extend((p + 1, t) for t in sorted(ids[:size]))
    tables["PlaylistTrack"] = pt

    for name, n in ROW_COUNTS.items():
        assert len(tables[name]) == n, (name, len(tables[name]))
    return tables


SCHEMA = [
    ("Genre", """CREATE TABLE "Genre"
(
    "GenreId" INTEGER NOT NULL,
    "Name" NVARCHAR(120),
    CONSTRAINT "PK_Genre" PRIMARY KEY ("GenreId")
);""", []),
    ("MediaType", """CREATE TABLE "MediaType"
(
    "MediaTypeId" INTEGER NOT NULL,
    "Name" NVARCHAR(120),
    CONSTRAINT "PK_MediaType" PRIMARY KEY ("MediaTypeId")
);""", []),
    ("Artist", """CREATE TABLE "Artist"
(
    "ArtistId" INTEGER NOT NULL,
    "Name" NVARCHAR(120),
    CONSTRAINT "PK_Artist" PRIMARY KEY ("ArtistId")
);""", []),
    ("Album", """CREATE TABLE "Album"
(
    "AlbumId" INTEGER NOT NULL,
    "Title" NVARCHAR(160) NOT NULL,
    "ArtistId" INTEGER NOT NULL,
    CONSTRAINT "PK_Album" PRIMARY KEY ("AlbumId"),
    FOREIGN KEY ("ArtistId") REFERENCES "Artist" ("ArtistId")
        ON DELETE NO ACTION ON UPDATE NO ACTION
);""", ["ArtistId"]),
    ("Track", """CREATE TABLE "Track"
(
    "TrackId" INTEGER NOT NULL,
    "Name" NVARCHAR(200) NOT NULL,
    "AlbumId" INTEGER,
    "MediaTypeId" INTEGER NOT NULL,
    "GenreId" INTEGER,
    "Composer" NVARCHAR(220),
    "Milliseconds" INTEGER NOT NULL,
    "Bytes" INTEGER,
    "UnitPrice" NUMERIC(10,2) NOT NULL,
    CONSTRAINT "PK_Track" PRIMARY KEY ("TrackId"),
    FOREIGN KEY ("AlbumId") REFERENCES "Album" ("AlbumId")
        ON DELETE NO ACTION ON UPDATE NO ACTION,
    FOREIGN KEY ("GenreId") REFERENCES "Genre" ("GenreId")
        ON DELETE NO ACTION ON UPDATE NO ACTION,
    FOREIGN KEY ("MediaTypeId") REFERENCES "MediaType" ("MediaTypeId")
        ON DELETE NO ACTION ON UPDATE NO ACTION
);""", ["AlbumId", "GenreId", "MediaTypeId"]),
    ("Employee", """CREATE TABLE "Employee"
(
    "EmployeeId" INTEGER NOT NULL,
    "LastName" NVARCHAR(20) NOT NULL,
    "FirstName" NVARCHAR(20) NOT NULL,
    "Title" NVARCHAR(30),
    "ReportsTo" INTEGER,
    "BirthDate" DATETIME,
    "HireDate" DATETIME,
    "Address" NVARCHAR(70),
    "City" NVARCHAR(40),
    "State" NVARCHAR(40),
    "Country" NVARCHAR(40),
    "PostalCode" NVARCHAR(10),
    "Phone" NVARCHAR(24),
    "Fax" NVARCHAR(24),
    "Email" NVARCHAR(60),
    CONSTRAINT "PK_Employee" PRIMARY KEY ("EmployeeId"),
    FOREIGN KEY ("ReportsTo") REFERENCES "Employee" ("EmployeeId")
        ON DELETE NO ACTION ON UPDATE NO ACTION
);""", ["ReportsTo"]),
    ("Customer", """CREATE TABLE "Customer"
(
    "CustomerId" INTEGER NOT NULL,
    "FirstName" NVARCHAR(40) NOT NULL,
    "LastName" NVARCHAR(20) NOT NULL,
    "Company" NVARCHAR(80),
    "Address" NVARCHAR(70),
    "City" NVARCHAR(40),
    "State" NVARCHAR(40),
    "Country" NVARCHAR(40),
    "PostalCode" NVARCHAR(10),
    "Phone" NVARCHAR(24),
    "Fax" NVARCHAR(24),
    "Email" NVARCHAR(60) NOT NULL,
    "SupportRepId" INTEGER,
    CONSTRAINT "PK_Customer" PRIMARY KEY ("CustomerId"),
    FOREIGN KEY ("SupportRepId") REFERENCES "Employee" ("EmployeeId")
        ON DELETE NO ACTION ON UPDATE NO ACTION
);""", ["SupportRepId"]),
    ("Invoice", """CREATE TABLE "Invoice"
(
    "InvoiceId" INTEGER NOT NULL,
    "CustomerId" INTEGER NOT NULL,
    "InvoiceDate" DATETIME NOT NULL,
    "BillingAddress" NVARCHAR(70),
    "BillingCity" NVARCHAR(40),
    "BillingState" NVARCHAR(40),
    "BillingCountry" NVARCHAR(40),
    "BillingPostalCode" NVARCHAR(10),
    "Total" NUMERIC(10,2) NOT NULL,
    CONSTRAINT "PK_Invoice" PRIMARY KEY ("InvoiceId"),
    FOREIGN KEY ("CustomerId") REFERENCES "Customer" ("CustomerId")
        ON DELETE NO ACTION ON UPDATE NO ACTION
);""", ["CustomerId"]),
    ("InvoiceLine", """CREATE TABLE "InvoiceLine"
(
    "InvoiceLineId" INTEGER NOT NULL,
    "InvoiceId" INTEGER NOT NULL,
    "TrackId" INTEGER NOT NULL,
    "UnitPrice" NUMERIC(10,2) NOT NULL,
    "Quantity" INTEGER NOT NULL,
    CONSTRAINT "PK_InvoiceLine" PRIMARY KEY ("InvoiceLineId"),
    FOREIGN KEY ("InvoiceId") REFERENCES "Invoice" ("InvoiceId")
        ON DELETE NO ACTION ON UPDATE NO ACTION,
    FOREIGN KEY ("TrackId") REFERENCES "Track" ("TrackId")
        ON DELETE NO ACTION ON UPDATE NO ACTION
);""", ["InvoiceId", "TrackId"]),
    ("Playlist", """CREATE TABLE "Playlist"
(
    "PlaylistId" INTEGER NOT NULL,
    "Name" NVARCHAR(120),
    CONSTRAINT "PK_Playlist" PRIMARY KEY ("PlaylistId")
);""", []),
    ("PlaylistTrack", """CREATE TABLE "PlaylistTrack"
(
    "PlaylistId" INTEGER NOT NULL,
    "TrackId" INTEGER NOT NULL,
    CONSTRAINT "PK_PlaylistTrack" PRIMARY KEY ("PlaylistId", "TrackId"),
    FOREIGN KEY ("PlaylistId") REFERENCES "Playlist" ("PlaylistId")
        ON DELETE NO ACTION ON UPDATE NO ACTION,
    FOREIGN KEY ("TrackId") REFERENCES "Track" ("TrackId")
        ON DELETE NO ACTION ON UPDATE NO ACTION
);""", ["PlaylistId", "TrackId"]),
]

NOTICE = """/*******************************************************************************
   LumvexDB demo database: a small, invented music store.

   Every artist, album, track, person and address in this script is made up by
   the project's own generator (drivers/sqlite/demo/generate_demo_sql.py).
   E-mail addresses use the reserved example.com domain.
********************************************************************************/
"""


def script():
    tables = build()
    out = [NOTICE]
    out.append("\n/* Drop tables, children first */\n")
    for name, _, _ in reversed(SCHEMA):
        out.append('DROP TABLE IF EXISTS "%s";\n' % name)
    out.append("\n/* Create tables */\n")
    for _, ddl, _ in SCHEMA:
        out.append(ddl + "\n\n")
    # One transaction: one sync to disk instead of one per statement.
    out.append("BEGIN TRANSACTION;\n\n")
    out.append("/* Populate tables, parents first */\n")
    for name, _, _ in SCHEMA:
        rows = tables[name]
        for start in range(0, len(rows), INSERT_CHUNK):
            chunk = rows[start:start + INSERT_CHUNK]
            out.append('INSERT INTO "%s" VALUES\n' % name)
            out.append(",\n".join("    (" + ", ".join(sql_text(v) for v in r) + ")" for r in chunk))
            out.append(";\n\n")
    out.append("/* Indexes on foreign-key columns */\n")
    for name, _, fks in SCHEMA:
        for col in fks:
            out.append('CREATE INDEX "IFK_%s%s" ON "%s" ("%s");\n' % (name, col, name, col))
    out.append("\nCOMMIT;\n")
    return "".join(out)


def cpp_literal_lines(data):
    line = []
    for b in data:
        if b == 0x0A:
            line.append("\\n")
            yield '"' + "".join(line) + '"\n'
            line = []
        elif b == 0x22:
            line.append('\\"')
        elif b == 0x5C:
            line.append("\\\\")
        elif b == 0x3F:
            line.append("\\?")  # keeps trigraph-looking runs inert
        elif 0x20 <= b < 0x7F:
            line.append(chr(b))
        else:
            line.append("\\%03o" % b)
    if line:
        yield '"' + "".join(line) + '"\n'


def write_cpp(path, data):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("// Generated by drivers/sqlite/demo/generate_demo_sql.py; do not edit.\n")
        f.write("#include <cstddef>\n\nnamespace lumvex::sqlite::detail {\n")
        f.write("extern const char kDemoScript[];\nextern const std::size_t kDemoScriptSize;\n")
        f.write("const char kDemoScript[] =\n")
        for text in cpp_literal_lines(data):
            f.write(text)
        f.write(";\nconst std::size_t kDemoScriptSize = %d;\n}  // namespace lumvex::sqlite::detail\n" % len(data))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sql", required=True)
    ap.add_argument("--cpp")
    args = ap.parse_args()
    data = script().encode("utf-8")
    with open(args.sql, "wb") as f:
        f.write(data)
    if args.cpp:
        write_cpp(args.cpp, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

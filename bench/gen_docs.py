"""Seeded generator of the benchmark's own documents.

Look-alikes of the three corpus files, timed in their place when the corpus is missing:
- gen-twitter: search results, string-heavy, Japanese text, emoji, escapes, 64-bit ids; indented.
- gen-citm: an event catalogue, many small objects with integers; indented.
- gen-canada: a polygon border, mostly floats with 17 significant digits in nested arrays.

Kinds that nobody tuned for, timed next to the corpus:
- gen-api: key-heavy API records (repositories with an owner and a licence), compact.
- gen-short: short-string-heavy records (codes, states, tags, flags), compact.
- gen-text: escaped and non-ASCII text: escapes of line breaks, tabs, quotes, backslashes and
  control characters, and in every other record all non-ASCII text as u-escapes (surrogate pairs
  too), beside raw Cyrillic, Greek, CJK and emoji.
- gen-numbers: arrays of integers of every size and short and long decimals.
- gen-lines: line-delimited small records, one document a line; a call reads every line.
- gen-batch: a hundred small documents (short statuses), one a line; a call reads all hundred.
- gen-dicts-50mb: a 50 MB array of many small flat dicts, as made by a first test of a library.

Documents of several lines are stored as .jsonl, one JSON document a line.
The same seed gives the same bytes on every interpreter, so CPython and PyPy time the same input.
Usage: gen_docs.py OUT_DIR [NAME...]   (writes them there unless they are already current).
"""

import hashlib
import json
import os
import random
import sys

SEED = 20240531
# Changing the generator changes this, so stale files are made again.
VERSION = "1"
LOOK_ALIKES = ("gen-twitter", "gen-citm", "gen-canada")
VARIED = ("gen-api", "gen-short", "gen-text", "gen-numbers", "gen-lines", "gen-batch",
          "gen-dicts-50mb")
NAMES = LOOK_ALIKES + VARIED
# One JSON document a line; a call reads each of them.
MULTI = ("gen-lines", "gen-batch")

HIRAGANA = "".join(chr(c) for c in range(0x3041, 0x3097))
KATAKANA = "".join(chr(c) for c in range(0x30A1, 0x30FB))
KANJI = "日本語名前印象今好思出交換画一言生友達家帰行田舎道迷子続変本墓地元進時間東京大阪駅電車"
EMOJI = "😋✨😊❤️✋😘💖🎉🔥👍😂🙏🌸⚽"
LATIN = ("the of and to in is you that it he was for on are as with his they at be this have "
         "from or one had by word but not what all were we when your can said there use an each "
         "which she do how their if will up other about out many then them these so some her").split()
FRENCH = ["Arrière-scène", "1er balcon", "2ème balcon", "Orchestre", "Parterre", "Loge", "Corbeille",
          "central", "cour", "jardin", "bergerie", "Zone physique secrète", "Catégorie spéciale",
          "Abonné", "Musique amplifiée", "Musique baroque", "Ciné-concert", "Théâtre", "Opéra",
          "Récital", "Musique de chambre", "Danse contemporaine", "Jeune public", "Voix"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def _japanese(rng, n):
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.45:
            out.append(rng.choice(HIRAGANA))
        elif r < 0.7:
            out.append(rng.choice(KANJI))
        elif r < 0.85:
            out.append(rng.choice(KATAKANA))
        elif r < 0.9:
            out.append(rng.choice(EMOJI))
        elif r < 0.94:
            out.append("\n")
        elif r < 0.97:
            out.append(rng.choice("、。！？:"))
        else:
            out.append(rng.choice(LATIN) + " ")
    return "".join(out)


def _english(rng, n):
    return " ".join(rng.choice(LATIN) for _ in range(n))


def _date(rng):
    return "%s %s %02d %02d:%02d:%02d +0000 %d" % (
        rng.choice(DAYS), rng.choice(MONTHS), rng.randint(1, 28), rng.randint(0, 23),
        rng.randint(0, 59), rng.randint(0, 59), rng.randint(2007, 2014))


def _handle(rng):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789_") for _ in range(rng.randint(5, 14)))


def _short_url(rng):
    return "http://t.co/" + "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                                    for _ in range(10))


def _url_entity(rng, start):
    url = _short_url(rng)
    host = rng.choice(["pixiv.net", "twpf.jp", "ameblo.jp", "instagram.com", "youtube.com"])
    path = "/" + _handle(rng)
    return {"url": url, "expanded_url": "http://" + host + path,
            "display_url": host + path + ("…" if rng.random() < 0.3 else ""),
            "indices": [start, start + 22]}


def _user(rng):
    uid = rng.randint(10 ** 8, 3 * 10 ** 9)
    img = rng.randint(10 ** 17, 6 * 10 ** 17)
    colors = ["C0DEED", "FFFFFF", "DDEEF6", "333333", "0084B4", "5EB9FF", "F5ABB5", "000000"]
    user = {
        "id": uid, "id_str": str(uid), "name": _japanese(rng, rng.randint(2, 8)).replace("\n", ""),
        "screen_name": _handle(rng), "location": _japanese(rng, rng.randint(0, 10)).replace("\n", ""),
        "description": _japanese(rng, rng.randint(10, 70)),
        "url": _short_url(rng) if rng.random() < 0.4 else None,
        "entities": {"description": {"urls": [_url_entity(rng, rng.randint(0, 60))
                                              for _ in range(rng.randint(0, 2))]}},
        "protected": False, "followers_count": rng.randint(0, 50000),
        "friends_count": rng.randint(0, 5000), "listed_count": rng.randint(0, 300),
        "created_at": _date(rng), "favourites_count": rng.randint(0, 20000),
        "utc_offset": rng.choice([None, 32400, -36000, 3600]),
        "time_zone": rng.choice([None, "Tokyo", "Irkutsk", "Hawaii", "Osaka"]),
        "geo_enabled": rng.random() < 0.3, "verified": False,
        "statuses_count": rng.randint(0, 400000), "lang": "ja", "contributors_enabled": False,
        "is_translator": False, "is_translation_enabled": False,
        "profile_background_color": rng.choice(colors),
        "profile_background_image_url": "http://abs.twimg.com/images/themes/theme%d/bg.png" % rng.randint(1, 20),
        "profile_background_image_url_https": "https://abs.twimg.com/images/themes/theme%d/bg.png" % rng.randint(1, 20),
        "profile_background_tile": rng.random() < 0.2,
        "profile_image_url": "http://pbs.twimg.com/profile_images/%d/%s_normal.jpeg" % (img, _handle(rng)),
        "profile_image_url_https": "https://pbs.twimg.com/profile_images/%d/%s_normal.jpeg" % (img, _handle(rng)),
        "profile_link_color": rng.choice(colors), "profile_sidebar_border_color": rng.choice(colors),
        "profile_sidebar_fill_color": rng.choice(colors), "profile_text_color": rng.choice(colors),
        "profile_use_background_image": True, "default_profile": rng.random() < 0.5,
        "default_profile_image": False, "following": False, "follow_request_sent": False,
        "notifications": False,
    }
    if rng.random() < 0.5:
        user["profile_banner_url"] = "https://pbs.twimg.com/profile_banners/%d/%d" % (uid, rng.randint(10 ** 9, 2 * 10 ** 9))
    return user


def _status(rng, retweet_depth):
    sid = rng.randint(505 * 10 ** 15, 506 * 10 ** 15)
    text = _japanese(rng, rng.randint(20, 120))
    if rng.random() < 0.3:
        text = "@%s %s" % (_handle(rng), text)
    if rng.random() < 0.1:
        text += ' "%s"\r\n%s' % (_english(rng, 3), _english(rng, 4))
    client = rng.choice([("http://twitter.com/download/iphone", "Twitter for iPhone"),
                         ("http://twitter.com/download/android", "Twitter for Android"),
                         ("http://jigtwi.jp/?p=1", "jigtwi"), ("http://twicca.r246.jp/", "twicca")])
    mentions = [{"screen_name": _handle(rng), "name": _japanese(rng, 4).replace("\n", ""),
                 "id": rng.randint(10 ** 8, 3 * 10 ** 9), "indices": [0, 10]}
                for _ in range(rng.randint(0, 2))]
    for m in mentions:
        m["id_str"] = str(m["id"])
    status = {
        "metadata": {"result_type": "recent", "iso_language_code": "ja"},
        "created_at": _date(rng), "id": sid, "id_str": str(sid), "text": text,
        "source": '<a href="%s" rel="nofollow">%s</a>' % client, "truncated": False,
        "in_reply_to_status_id": None, "in_reply_to_status_id_str": None,
        "in_reply_to_user_id": None, "in_reply_to_user_id_str": None,
        "in_reply_to_screen_name": None, "user": _user(rng), "geo": None, "coordinates": None,
        "place": None, "contributors": None,
    }
    if retweet_depth and rng.random() < 0.5:
        status["retweeted_status"] = _status(rng, retweet_depth - 1)
    status.update({
        "retweet_count": rng.randint(0, 5000), "favorite_count": rng.randint(0, 3000),
        "entities": {"hashtags": [{"text": _japanese(rng, 4).replace("\n", ""), "indices": [3, 8]}
                                  for _ in range(rng.randint(0, 2))],
                     "symbols": [], "urls": [_url_entity(rng, rng.randint(0, 100))
                                             for _ in range(rng.randint(0, 1))],
                     "user_mentions": mentions},
        "favorited": False, "retweeted": False, "lang": "ja",
    })
    return status


def twitter(rng):
    statuses = [_status(rng, 1) for _ in range(100)]
    doc = {"statuses": statuses, "search_metadata": {
        "completed_in": 0.087, "max_id": statuses[0]["id"], "max_id_str": statuses[0]["id_str"],
        "next_results": "?max_id=%d&q=%%E4%%B8%%80&count=100&include_entities=1" % statuses[-1]["id"],
        "query": "%E4%B8%80", "refresh_url": "?since_id=%d&q=%%E4%%B8%%80&include_entities=1" % statuses[0]["id"],
        "count": 100, "since_id": 0, "since_id_str": "0"}}
    return json.dumps(doc, ensure_ascii=False, indent=2).encode("utf-8")


def citm(rng):
    def ident():
        return rng.randint(10 ** 8, 4 * 10 ** 8)

    def name(k):
        return " ".join(rng.choice(FRENCH) for _ in range(k))

    area_ids = sorted(ident() for _ in range(17))
    seat_ids = sorted(ident() for _ in range(64))
    topic_ids = [ident() for _ in range(4)]
    sub_topic_ids = sorted(ident() for _ in range(19))
    audience = ident()
    events = {}
    for _ in range(184):
        eid = ident()
        events[str(eid)] = {
            "description": None, "id": eid,
            "logo": "/images/UE0AAAAA%08X" % rng.getrandbits(32) if rng.random() < 0.6 else None,
            "name": name(rng.randint(1, 4)),
            "subTopicIds": rng.sample(sub_topic_ids, rng.randint(1, 4)),
            "subjectCode": None, "subtitle": None,
            "topicIds": rng.sample(topic_ids, rng.randint(1, 2)),
        }
    event_ids = [e["id"] for e in events.values()]
    performances = []
    for _ in range(243):
        cats = rng.sample(seat_ids, rng.randint(1, 5))
        performances.append({
            "eventId": rng.choice(event_ids), "id": ident(), "logo": None, "name": None,
            "prices": [{"amount": rng.randint(50, 2000) * 50, "audienceSubCategoryId": audience,
                        "seatCategoryId": c} for c in cats],
            "seatCategories": [{"areas": [{"areaId": a, "blockIds": []}
                                          for a in rng.sample(area_ids, rng.randint(6, 17))],
                                "seatCategoryId": c} for c in cats],
            "seatMapImage": None, "start": 1372701600000 + rng.randint(0, 10 ** 6) * 60000,
            "venueCode": "PLEYEL_PLEYEL",
        })
    doc = {
        "areaNames": {str(a): name(rng.randint(1, 3)) for a in area_ids},
        "audienceSubCategoryNames": {str(audience): "Abonné"},
        "blockNames": {},
        "events": events,
        "performances": performances,
        "seatCategoryNames": {str(s): name(1) for s in seat_ids},
        "subTopicNames": {str(s): name(2) for s in sub_topic_ids},
        "subjectNames": {},
        "topicNames": {str(t): name(1) for t in topic_ids},
        "topicSubTopics": {str(t): rng.sample(sub_topic_ids, rng.randint(1, 11)) for t in topic_ids},
        "venueNames": {"PLEYEL_PLEYEL": "Salle Pleyel"},
    }
    return json.dumps(doc, ensure_ascii=False, indent=4).encode("utf-8")


def canada(rng):
    # Rings of a random walk along a border; the coordinates are six-decimal values written with
    # 17 significant digits, as a converter printing doubles would.
    rings = []
    for _ in range(480):
        n = max(4, int(rng.expovariate(1 / 130.0)))
        lon, lat = rng.uniform(-141.0, -53.0), rng.uniform(42.0, 83.0)
        points = []
        for _ in range(n):
            lon = round(lon + rng.gauss(0.0, 0.01), 6)
            lat = round(lat + rng.gauss(0.0, 0.01), 6)
            points.append("[%.17g,%.17g]" % (lon, lat))
        points.append(points[0])
        rings.append("[" + ",".join(points) + "]")
    text = ('{ "type": "FeatureCollection",\n  "features": [\n{\n    "type": "Feature",\n'
            '"properties": { "name": "Canada" },\n"geometry": {"type":"Polygon","coordinates":['
            + ",\n".join(rings) + "]}}\n]\n}\n")
    return text.encode("ascii")


def _compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _word(rng, lo=3, hi=10):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(lo, hi)))


def _iso_time(rng):
    return "%d-%02d-%02dT%02d:%02d:%02dZ" % (rng.randint(2010, 2025), rng.randint(1, 12),
                                            rng.randint(1, 28), rng.randint(0, 23),
                                            rng.randint(0, 59), rng.randint(0, 59))


def api(rng):
    # Repository records of a code-hosting API: many keys per object, most values short.
    licences = [{"key": k, "name": n, "spdx_id": s, "url": "https://api.example.com/licenses/" + k,
                 "node_id": "MDc6TGljZW5zZ" + k.upper()}
                for k, n, s in (("mit", "MIT License", "MIT"), ("apache-2.0", "Apache License 2.0", "Apache-2.0"),
                                ("gpl-3.0", "GNU General Public License v3.0", "GPL-3.0"),
                                ("bsd-3-clause", "BSD 3-Clause License", "BSD-3-Clause"))]
    records = []
    for _ in range(700):
        login = _handle(rng)
        repo = _word(rng) + rng.choice(["", "-" + _word(rng, 2, 6), "." + _word(rng, 2, 4)])
        full = login + "/" + repo
        base = "https://api.example.com/repos/" + full
        uid = rng.randint(1, 10 ** 8)
        owner = {"login": login, "id": uid, "node_id": "MDQ6VXNlcj%d" % uid,
                 "avatar_url": "https://avatars.example.com/u/%d?v=4" % uid, "gravatar_id": "",
                 "url": "https://api.example.com/users/" + login,
                 "html_url": "https://example.com/" + login,
                 "followers_url": "https://api.example.com/users/%s/followers" % login,
                 "repos_url": "https://api.example.com/users/%s/repos" % login,
                 "type": rng.choice(["User", "Organization"]), "site_admin": False}
        rid = rng.randint(10 ** 6, 10 ** 9)
        rec = {"id": rid, "node_id": "MDEwOlJlcG9zaXRvcnk%d" % rid, "name": repo, "full_name": full,
               "private": False, "owner": owner, "html_url": "https://example.com/" + full,
               "description": _english(rng, rng.randint(0, 14)) or None, "fork": rng.random() < 0.2,
               "url": base, "forks_url": base + "/forks", "keys_url": base + "/keys{/key_id}",
               "tags_url": base + "/tags", "issues_url": base + "/issues{/number}",
               "created_at": _iso_time(rng), "updated_at": _iso_time(rng), "pushed_at": _iso_time(rng),
               "homepage": rng.choice([None, "", "https://%s.example.org" % repo]),
               "size": rng.randint(0, 10 ** 6), "stargazers_count": rng.randint(0, 50000),
               "watchers_count": rng.randint(0, 50000),
               "language": rng.choice([None, "Python", "C", "C++", "Rust", "Go", "JavaScript", "Shell"]),
               "has_issues": True, "has_projects": rng.random() < 0.5, "has_downloads": True,
               "has_wiki": rng.random() < 0.7, "has_pages": rng.random() < 0.1,
               "forks_count": rng.randint(0, 9000), "archived": rng.random() < 0.05,
               "disabled": False, "open_issues_count": rng.randint(0, 800),
               "license": rng.choice(licences + [None]), "allow_forking": True,
               "topics": [_word(rng, 2, 9) for _ in range(rng.randint(0, 5))],
               "visibility": "public", "forks": rng.randint(0, 9000),
               "open_issues": rng.randint(0, 800), "watchers": rng.randint(0, 50000),
               "default_branch": rng.choice(["main", "master", "develop"]),
               "score": 1.0}
        records.append(rec)
    return _compact({"total_count": len(records), "incomplete_results": False,
                     "items": records}).encode("utf-8")


def short(rng):
    # Rows of codes, states and tags: mostly strings of one to eight characters.
    states = ["ok", "err", "new", "old", "on", "off", "open", "done", "wip", "x"]
    rows = []
    for _ in range(9000):
        rows.append({"k": _word(rng, 1, 4), "st": rng.choice(states),
                     "cc": rng.choice(["DE", "FR", "US", "JP", "BR", "IN", "NG", "GB"]),
                     "cur": rng.choice(["EUR", "USD", "JPY", "GBP"]),
                     "sku": "%s%d" % (rng.choice("ABCDEFG"), rng.randint(0, 999)),
                     "tags": [_word(rng, 1, 6) for _ in range(rng.randint(0, 4))],
                     "u": rng.choice(["kg", "g", "m", "cm", "l"]), "f": rng.choice(["y", "n"])})
    return _compact(rows).encode("utf-8")


CYRILLIC = "абвгдежзийклмнопрстуфхцчшщъыьэюяАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЭЮЯ"
GREEK = "αβγδεζηθικλμνξοπρστυφχψωΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ"
ASTRAL = "😀😃😄😁😆😅🤣😂🙂🙃😉😊😇🥰😍🤩😘😗😚😙🐍🦀🌍🚀🎵𝄞𝕏𠀋𠂉"


def _prose(rng, n):
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.35:
            out.append(rng.choice(LATIN))
        elif r < 0.55:
            out.append("".join(rng.choice(CYRILLIC) for _ in range(rng.randint(2, 9))))
        elif r < 0.65:
            out.append("".join(rng.choice(GREEK) for _ in range(rng.randint(2, 9))))
        elif r < 0.8:
            out.append(_japanese(rng, rng.randint(2, 8)))
        elif r < 0.86:
            out.append(rng.choice(ASTRAL))
        elif r < 0.9:
            out.append('"%s"' % rng.choice(LATIN))
        elif r < 0.93:
            out.append("C:\\%s\\%s" % (_word(rng), _word(rng)))
        elif r < 0.97:
            out.append(rng.choice(["\n", "\n\n", "\t", "\r\n"]))
        else:
            out.append(rng.choice(["\x01", "\x1f", "\u2028", "\x7f"]))
    return " ".join(out)


def text(rng):
    # Articles whose text comes both raw and as \uXXXX escapes, in every other record.
    parts = []
    for i in range(260):
        rec = {"id": i, "title": _prose(rng, rng.randint(3, 10)),
               "lang": rng.choice(["ru", "el", "ja", "en", "mixed"]),
               "body": _prose(rng, rng.randint(60, 400)),
               "comments": [{"author": _handle(rng), "text": _prose(rng, rng.randint(5, 40))}
                            for _ in range(rng.randint(0, 4))]}
        parts.append(json.dumps(rec, ensure_ascii=i % 2 == 0, separators=(",", ":")))
    return ("[" + ",".join(parts) + "]").encode("utf-8")


def numbers(rng):
    # Series of readings: small and large integers, short decimals, long doubles, exponents.
    series = []
    for _ in range(60):
        kind = rng.choice(["counts", "ids", "deltas", "prices", "readings", "doubles", "science"])
        n = rng.randint(200, 1200)
        if kind == "counts":
            values = [rng.randint(0, 1000) for _ in range(n)]
        elif kind == "ids":
            values = [rng.randint(10 ** 15, 2 ** 63 - 1) for _ in range(n)]
        elif kind == "deltas":
            values = [rng.randint(-70000, 70000) for _ in range(n)]
        elif kind == "prices":
            values = [round(rng.uniform(0.5, 999.99), 2) for _ in range(n)]
        elif kind == "readings":
            values = [round(rng.gauss(20.0, 8.0), 3) for _ in range(n)]
        elif kind == "doubles":
            values = [rng.uniform(-1.0, 1.0) for _ in range(n)]
        else:
            values = [rng.uniform(1.0, 10.0) * 10.0 ** rng.randint(-30, 30) for _ in range(n)]
        series.append({"name": kind, "start": rng.randint(1600000000, 1700000000), "step": 60,
                       "values": values})
    return _compact({"series": series}).encode("ascii")


def _event(rng):
    return {"ts": _iso_time(rng), "level": rng.choice(["debug", "info", "warn", "error"]),
            "host": "web-%02d" % rng.randint(1, 40), "pid": rng.randint(100, 40000),
            "path": "/" + "/".join(_word(rng, 2, 8) for _ in range(rng.randint(1, 3))),
            "status": rng.choice([200, 200, 200, 201, 204, 301, 404, 500]),
            "ms": round(rng.expovariate(1 / 40.0), 2), "user": rng.choice([None, _handle(rng)])}


def lines(rng):
    return "".join(_compact(_event(rng)) + "\n" for _ in range(8000)).encode("utf-8")


def batch(rng):
    # Short statuses, each its own small document, as a service receives them.
    docs = []
    for _ in range(100):
        uid = rng.randint(10 ** 8, 3 * 10 ** 9)
        sid = rng.randint(505 * 10 ** 15, 506 * 10 ** 15)
        docs.append({"id": sid, "id_str": str(sid), "created_at": _date(rng),
                     "text": _japanese(rng, rng.randint(10, 60)) if rng.random() < 0.5
                     else _english(rng, rng.randint(4, 25)),
                     "user": {"id": uid, "screen_name": _handle(rng),
                              "name": _japanese(rng, 4).replace("\n", ""),
                              "followers_count": rng.randint(0, 50000), "verified": False},
                     "retweet_count": rng.randint(0, 500), "favorite_count": rng.randint(0, 900),
                     "entities": {"hashtags": [], "urls": [], "user_mentions": []},
                     "lang": rng.choice(["ja", "en"]), "truncated": False})
    return "".join(_compact(d) + "\n" for d in docs).encode("utf-8")


def dicts_50mb(rng):
    # One array of small flat dicts, written piecewise: the whole value would take gigabytes.
    target = 50 * 1000 * 1000
    out, size, i = ["["], 1, 0
    while size < target:
        rec = {"id": i, "name": _word(rng, 4, 12), "email": "%s@example.com" % _word(rng, 4, 10),
               "age": rng.randint(18, 90), "score": round(rng.uniform(0, 100), 2),
               "active": rng.random() < 0.5, "city": rng.choice(["Berlin", "Paris", "Lima", "Oslo", "Pune"])}
        piece = ("," if i else "") + _compact(rec)
        out.append(piece)
        size += len(piece)
        i += 1
    out.append("]")
    return "".join(out).encode("ascii")


GENERATORS = {"gen-twitter": twitter, "gen-citm": citm, "gen-canada": canada, "gen-api": api,
              "gen-short": short, "gen-text": text, "gen-numbers": numbers, "gen-lines": lines,
              "gen-batch": batch, "gen-dicts-50mb": dicts_50mb}


def generate(name):
    # Each document has its own stream, so changing one leaves the others as they were.
    rng = random.Random("%s:%d:%s" % (name, SEED, VERSION))
    return GENERATORS[name](rng)


def file_name(name):
    return name + (".jsonl" if name in MULTI else ".json")


def parts(data, name):
    """The documents of a file: one, or one a line for the line-delimited kinds."""
    return data.splitlines() if name in MULTI else [data]


def ensure(out_dir, names=NAMES):
    """Writes the documents that are missing or stale; returns {name: path}."""
    os.makedirs(out_dir, exist_ok=True)
    stamp = hashlib.sha256(open(__file__, "rb").read()).hexdigest()[:16]
    paths = {}
    for name in names:
        path = os.path.join(out_dir, file_name(name))
        stamp_path = path + ".stamp"
        current = (os.path.exists(path) and os.path.exists(stamp_path)
                   and open(stamp_path).read().strip() == stamp)
        if not current:
            data = generate(name)
            for part in parts(data, name):
                json.loads(part)  # a generator fault shows here, not as a benchmark failure
            with open(path, "wb") as f:
                f.write(data)
            with open(stamp_path, "w") as f:
                f.write(stamp + "\n")
        paths[name] = path
    return paths


if __name__ == "__main__":
    if len(sys.argv) < 2 or any(n not in NAMES for n in sys.argv[2:]):
        sys.exit("usage: gen_docs.py OUT_DIR [NAME...]  (names: %s)" % ", ".join(NAMES))
    for name, path in ensure(sys.argv[1], tuple(sys.argv[2:]) or NAMES).items():
        print("  %-12s %8.1f KiB  %s" % (name, os.path.getsize(path) / 1024, path))

"""Seeded generator of the benchmark's own documents, shaped like the three corpus files.

- gen-twitter: search results, string-heavy, Japanese text, emoji, escapes, 64-bit ids; indented.
- gen-citm: an event catalogue, many small objects with integers; indented.
- gen-canada: a polygon border, mostly floats with 17 significant digits in nested arrays.

The same seed gives the same bytes on every interpreter, so CPython and PyPy time the same input.
Usage: gen_docs.py OUT_DIR   (writes gen-*.json there unless they are already current).
"""

import hashlib
import json
import os
import random
import sys

SEED = 20240531
# Changing the generator changes this, so stale files are made again.
VERSION = "1"
NAMES = ("gen-twitter", "gen-citm", "gen-canada")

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


GENERATORS = {"gen-twitter": twitter, "gen-citm": citm, "gen-canada": canada}


def generate(name):
    # Each document has its own stream, so changing one leaves the others as they were.
    rng = random.Random("%s:%d:%s" % (name, SEED, VERSION))
    return GENERATORS[name](rng)


def ensure(out_dir):
    """Writes the documents that are missing or stale; returns {name: path}."""
    os.makedirs(out_dir, exist_ok=True)
    stamp = hashlib.sha256(open(__file__, "rb").read()).hexdigest()[:16]
    paths = {}
    for name in NAMES:
        path = os.path.join(out_dir, name + ".json")
        stamp_path = path + ".stamp"
        current = (os.path.exists(path) and os.path.exists(stamp_path)
                   and open(stamp_path).read().strip() == stamp)
        if not current:
            data = generate(name)
            json.loads(data)  # a generator fault shows here, not as a benchmark failure
            with open(path, "wb") as f:
                f.write(data)
            with open(stamp_path, "w") as f:
                f.write(stamp + "\n")
        paths[name] = path
    return paths


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: gen_docs.py OUT_DIR")
    for name, path in ensure(sys.argv[1]).items():
        print("  %-12s %8.1f KiB  %s" % (name, os.path.getsize(path) / 1024, path))

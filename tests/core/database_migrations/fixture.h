// The tables these tests need, in the shape the migrations give them:
// `images` with an id drawn from a sequence and a unique lr_id, `detections`
// and `sessions` with their own sequences, `settings` keyed by text.
// Header-only: the test build compiles only *_test.cpp files.
#pragma once

#include <string_view>

#include "core/db/duckdb.h"
#include "core/error.h"

namespace quillo_test {

inline constexpr std::string_view kCoreTablesDdl = R"sql(
CREATE TABLE IF NOT EXISTS settings (key VARCHAR PRIMARY KEY, value VARCHAR NOT NULL);

CREATE SEQUENCE IF NOT EXISTS sessions_id_seq;
CREATE TABLE IF NOT EXISTS sessions (
    id BIGINT PRIMARY KEY DEFAULT nextval('sessions_id_seq'),
    started_at TIMESTAMP DEFAULT current_timestamp,
    catalog TEXT,
    source TEXT,
    image_count INTEGER
);

CREATE SEQUENCE IF NOT EXISTS images_id_seq;
CREATE TABLE IF NOT EXISTS images (
    id BIGINT PRIMARY KEY DEFAULT nextval('images_id_seq'),
    lr_id TEXT UNIQUE,
    session_id BIGINT,
    catalog TEXT,
    lr_path TEXT,
    thumbnail_path TEXT,
    lat REAL,
    lon REAL,
    captured_at TIMESTAMP,
    location_manual BOOLEAN DEFAULT FALSE,
    rating INTEGER
);
CREATE INDEX IF NOT EXISTS idx_images_catalog ON images (catalog);
CREATE INDEX IF NOT EXISTS idx_images_session ON images (session_id);

CREATE SEQUENCE IF NOT EXISTS detections_id_seq;
CREATE TABLE IF NOT EXISTS detections (
    id BIGINT PRIMARY KEY DEFAULT nextval('detections_id_seq'),
    image_id BIGINT,
    session_id BIGINT,
    bbox_x REAL, bbox_y REAL, bbox_w REAL, bbox_h REAL,
    animal_class TEXT,
    state TEXT,
    manual BOOLEAN DEFAULT FALSE,
    breed_manual BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT current_timestamp
);
CREATE INDEX IF NOT EXISTS idx_detections_image ON detections (image_id);
CREATE INDEX IF NOT EXISTS idx_detections_session ON detections (session_id);
)sql";

// Options that open a database file read-only: any write on it fails, which
// shows that an operation wrote nothing.
inline quillo_core::db::OpenOptions read_only_options() {
    quillo_core::db::OpenOptions o;
    o.read_only = true;
    return o;
}

inline quillo_core::Result<> create_core_tables(quillo_core::db::Connection& conn) {
    return conn.exec(kCoreTablesDdl);
}

}  // namespace quillo_test

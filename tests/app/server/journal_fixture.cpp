/*
 * Creates the tables and sequences that journal tests need on a connection they supply.
 */
#include "app/server/journal_fixture.h"

namespace quillo_test {

// Each sequence is created before the table whose default draws from it. Nothing says IF NOT
// EXISTS, so call this once per database; a second call returns an error in the result, which the
// caller has to check.
quillo_core::Result<> create_journal_schema(quillo_core::db::Connection& conn) {
    return conn.exec(R"sql(
        CREATE TABLE settings (key VARCHAR PRIMARY KEY, value VARCHAR NOT NULL);
        CREATE SEQUENCE images_id_seq START 1;
        CREATE TABLE images (
            id BIGINT PRIMARY KEY DEFAULT nextval('images_id_seq'),
            lr_id TEXT UNIQUE,
            catalog TEXT,
            rev BIGINT
        );
        CREATE SEQUENCE detections_id_seq START 1;
        CREATE TABLE detections (
            id BIGINT PRIMARY KEY DEFAULT nextval('detections_id_seq'),
            image_id BIGINT
        );
        CREATE SEQUENCE changes_seq START 1;
        CREATE TABLE changes (
            seq BIGINT DEFAULT nextval('changes_seq'),
            changed_at TIMESTAMP DEFAULT now(),
            lr_id TEXT,
            catalog TEXT,
            kind TEXT NOT NULL,
            rev BIGINT,
            payload TEXT
        );
    )sql");
}

}  // namespace quillo_test

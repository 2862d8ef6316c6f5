-- Schema of geo.duckdb, the distribution database attached as `geo`.
-- Cell keys: (lat + 90) * 361 + (lon + 180) for the one-degree cell whose
-- south-west corner is (lat, lon).
CREATE TABLE geo_meta (k VARCHAR PRIMARY KEY, v VARCHAR);
CREATE TABLE geo_cells (node_id BIGINT NOT NULL, cell_key INTEGER NOT NULL, n INTEGER NOT NULL DEFAULT 1);
CREATE TABLE geo_places (
    name VARCHAR NOT NULL,
    lat REAL NOT NULL,
    lon REAL NOT NULL,
    cc VARCHAR,
    population INTEGER,
    fcode VARCHAR
);
-- Observations of each regional form (taxonomy.duckdb `regional_forms`)
-- per cell.
CREATE TABLE form_cells (form_id BIGINT NOT NULL, cell_key INTEGER NOT NULL, n INTEGER NOT NULL DEFAULT 1);
CREATE TABLE range_quality (node_id BIGINT PRIMARY KEY, quality VARCHAR NOT NULL, note VARCHAR, source VARCHAR);
CREATE TABLE split_range_groups (legacy_node_id BIGINT PRIMARY KEY, location_can_decide BOOLEAN);
CREATE MACRO geo_cell_lat(k) AS CAST(k // 361 AS INTEGER) - 90;
CREATE MACRO geo_cell_lon(k) AS CAST(k % 361 AS INTEGER) - 180;
CREATE MACRO geo_cell_key(lat, lon) AS CAST((floor(lat) + 90) * 361 + floor(lon) + 180 AS INTEGER);

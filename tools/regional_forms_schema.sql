-- Regional forms in taxonomy.duckdb: subspecies and named populations of a
-- species, their common names, the named regions they occupy, and those
-- regions' outlines (a GeoJSON Polygon or MultiPolygon, [lon, lat]) with
-- the distance around them that still counts as the region.
-- Kept apart from taxonomy_schema.sql: files built before forms existed
-- lack these tables, and the handle answers empty without them.
CREATE TABLE regional_forms (
    id BIGINT PRIMARY KEY,
    species_node_id BIGINT NOT NULL,
    trinomial VARCHAR NOT NULL,
    epithet VARCHAR NOT NULL,
    is_nominate BOOLEAN NOT NULL DEFAULT false,
    inat_id BIGINT,
    gbif_key BIGINT,
    wikidata_id VARCHAR
);
CREATE TABLE regional_form_names (
    form_id BIGINT NOT NULL,
    language VARCHAR NOT NULL,
    name VARCHAR NOT NULL,
    is_preferred BOOLEAN NOT NULL DEFAULT false,
    source VARCHAR NOT NULL,
    source_ordinal INTEGER
);
CREATE TABLE regional_form_regions (form_id BIGINT NOT NULL, region_id VARCHAR NOT NULL);
CREATE TABLE regions (
    id VARCHAR PRIMARY KEY,
    cc VARCHAR NOT NULL,
    buffer_km INTEGER NOT NULL DEFAULT 0,
    geojson VARCHAR NOT NULL
);
CREATE TABLE region_names (region_id VARCHAR NOT NULL, language VARCHAR NOT NULL, name VARCHAR NOT NULL);

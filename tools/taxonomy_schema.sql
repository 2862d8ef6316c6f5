-- Schema of taxonomy.duckdb: the tables and columns the taxonomy reads.
-- Used by the builder of the real taxonomy (tools/build_taxonomy.py) and by
-- the test fixtures. Optional columns (is_canonical, extinction) are part
-- of it; a file without them still opens.
CREATE TABLE taxonomy_build (key VARCHAR PRIMARY KEY, value VARCHAR);
CREATE TABLE nodes (
    id BIGINT PRIMARY KEY,
    scientific_name VARCHAR NOT NULL,
    rank VARCHAR NOT NULL,
    parent_id BIGINT,
    kingdom VARCHAR,
    phylum VARCHAR,
    "class" VARCHAR,
    "order" VARCHAR,
    family VARCHAR,
    genus VARCHAR,
    species_epithet VARCHAR,
    is_marine BOOLEAN NOT NULL DEFAULT false,
    extinction VARCHAR,
    iucn_status VARCHAR,
    taxon_status VARCHAR,
    authority VARCHAR,
    bioclip_catalog_id BIGINT
);
CREATE TABLE vernacular_names (
    id BIGINT PRIMARY KEY,
    node_id BIGINT NOT NULL,
    name VARCHAR NOT NULL,
    language VARCHAR NOT NULL,
    source VARCHAR NOT NULL,
    source_ordinal INTEGER,
    is_preferred BOOLEAN NOT NULL DEFAULT false,
    is_canonical BOOLEAN NOT NULL DEFAULT true
);
-- A change (rename, split) carries who recorded it: a source code, that
-- source's own reference and the date it was committed.
CREATE TABLE taxon_synonyms (
    synonym_name VARCHAR NOT NULL,
    node_id BIGINT NOT NULL,
    confidence VARCHAR,
    change_type VARCHAR,
    source VARCHAR NOT NULL DEFAULT '',
    source_ref VARCHAR,
    committed_on DATE
);
CREATE TABLE taxon_splits (
    legacy_node_id BIGINT NOT NULL,
    candidate_node_id BIGINT NOT NULL,
    is_nominate BOOLEAN NOT NULL DEFAULT false,
    source VARCHAR NOT NULL DEFAULT '',
    source_ref VARCHAR,
    committed_on DATE
);
CREATE TABLE locales (
    code VARCHAR PRIMARY KEY,
    display_name VARCHAR NOT NULL,
    fallback_code VARCHAR,
    name_count BIGINT NOT NULL DEFAULT 0,
    is_core BOOLEAN NOT NULL DEFAULT false
);
CREATE TABLE bioclip_catalog (
    catalog_id BIGINT PRIMARY KEY,
    kingdom VARCHAR,
    phylum VARCHAR,
    class VARCHAR,
    "order" VARCHAR,
    family VARCHAR,
    genus VARCHAR,
    species_epithet VARCHAR,
    common_name VARCHAR
);
-- One row per data set the file was built from.
CREATE TABLE taxonomy_sources (
    source VARCHAR PRIMARY KEY,
    version VARCHAR,
    file_date VARCHAR,
    licence VARCHAR,
    used_for VARCHAR,
    citation VARCHAR
);
-- Identifiers of a species on the naturalist sites, by node.
CREATE TABLE inat_xref (node_id BIGINT NOT NULL, inat_id BIGINT NOT NULL);
CREATE TABLE wikimedia_xref (node_id BIGINT NOT NULL, wikidata_qid VARCHAR NOT NULL);
CREATE TABLE ebird_xref (node_id BIGINT NOT NULL, species_code VARCHAR NOT NULL);
CREATE TABLE gbif_xref (node_id BIGINT NOT NULL, gbif_key BIGINT NOT NULL);

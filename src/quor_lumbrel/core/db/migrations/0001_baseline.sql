-- Baseline of the library database: the table classes create the schema of
-- this version, so there is nothing to change.
SELECT 1;

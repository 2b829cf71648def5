-- Baseline of the engine store: databases made before file migrations already
-- hold the tables that the table classes create, so there is nothing to change.
SELECT 1;

INSERT INTO "public"."t""x" ("id", "+name", "price", "doc", "id") VALUES (1, 'plain', '1.50', '{"a":1}', 10);
INSERT INTO "public"."t""x" ("id", "+name", "price", "doc", "id") VALUES (-2, 'line
break, "q"', 2.5, NULL, NULL);
INSERT INTO "public"."t""x" ("id", "+name", "price", "doc", "id") VALUES (3);
INSERT INTO "public"."t""x" ("id", "+name", "price", "doc", "id") VALUES (4, 'x', FALSE, NULL, NULL, 'extra1', 'extra2');
INSERT INTO "public"."t""x" ("id", "+name", "price", "doc", "id") VALUES ();

INSERT INTO `shop`.`t` (`id`, `+name`, `price`, `doc`, `id`) VALUES (1, 'plain', '1.50', '{\"a\":1}', 10);
INSERT INTO `shop`.`t` (`id`, `+name`, `price`, `doc`, `id`) VALUES (-2, 'line\nbreak, \"q\"', 2.5, NULL, NULL);
INSERT INTO `shop`.`t` (`id`, `+name`, `price`, `doc`, `id`) VALUES (3);
INSERT INTO `shop`.`t` (`id`, `+name`, `price`, `doc`, `id`) VALUES (4, 'x', FALSE, NULL, NULL, 'extra1', 'extra2');
INSERT INTO `shop`.`t` (`id`, `+name`, `price`, `doc`, `id`) VALUES ();

-- A send makes its message id itself, so a retry after a lost answer meets the row it already
-- stored instead of storing a second one.
grant insert (id) on public.messages to authenticated;

-- A story ends for every reader at its expiry, its author included, whatever a client filters:
-- the rows stay until the cleanup job removes them, but nobody reads or marks them after that.
drop policy stories_read on public.stories;
create policy stories_read on public.stories for select to authenticated
  using (expires_at > now() and internal.story_visible(user_id));

drop policy story_views_insert on public.story_views;
create policy story_views_insert on public.story_views for insert to authenticated
  with check (user_id = auth.uid()
              and exists (select 1 from public.stories s
                          where s.id = story_id and s.expires_at > now() and internal.story_visible(s.user_id)));

drop policy story_views_update on public.story_views;
create policy story_views_update on public.story_views for update to authenticated
  using (user_id = auth.uid())
  with check (user_id = auth.uid()
              and exists (select 1 from public.stories s
                          where s.id = story_id and s.expires_at > now() and internal.story_visible(s.user_id)));

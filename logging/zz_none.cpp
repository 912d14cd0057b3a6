// keeps the object library non-empty

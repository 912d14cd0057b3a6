// placeholder until the class lands
